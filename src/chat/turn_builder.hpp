#pragma once
// Turns of one range read: each transcript record in line order adds the
// turns it yields, folding consecutive calls of one tool into one turn and
// pairing questions with their results within the range.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chat/transcript_record.hpp"
#include "chat/turns.hpp"

namespace chat {

// The notice that ends a range in which over-long lines were dropped.
chatTurn chatOversizeNotice(int64_t seq, int64_t dropped);

// Adds a call of `tool` to the last tool turn (reasoning turns between do
// not count) or starts a new tool turn.
void appendToolTurn(std::vector<chatTurn>& turns, int64_t seq, std::string_view tool, std::string_view ts, int failed);

class turnBuilder {
 public:
  explicit turnBuilder(size_t limit = 0) : limit_(limit) {}

  // Handles line number `seq`; true when the turn limit was reached at one
  // of the points where the limit is tested, so the range ends after it.
  bool handleLine(std::string_view line, size_t capacity, int64_t seq);
  // The same for a record decoded elsewhere.
  bool handleRecord(const transcriptRecord& rec, int64_t seq);

  std::vector<chatTurn>& turns() { return turns_; }
  const std::set<std::string>& pendingQuestions() const { return pending_; }

 private:
  bool limitReached() const { return limit_ > 0 && turns_.size() >= limit_; }
  bool handleMessage(std::string_view type, std::string_view ts, const recordContent& content, bool injected,
                     int64_t seq);
  void addReasoning(int64_t seq, std::string_view ts, std::string_view hint, std::string_view text);

  size_t limit_;
  std::vector<chatTurn> turns_;
  std::set<std::string> pending_;
  recordDecoder decoder_;
  transcriptRecord rec_;
};

}  // namespace chat
