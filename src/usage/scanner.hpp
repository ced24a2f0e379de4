#pragma once
// Transcript scanners: one small state machine per transcript format, fed one
// line at a time. A scanner's state is a JSON text, so that a grown file can
// be resumed where the last scan stopped.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "usage/file_agg.hpp"

namespace usage {

class messageClaims;

// Bytes that must be readable after a line handed to `feedPadded` (the JSON
// parser reads ahead in whole blocks).
inline constexpr size_t kLinePadding = 64;

// What the reader learnt of a line's bytes while it looked for the line's
// end: where its first control character lies (its newline is one; npos
// for none) and whether any byte lies beyond ASCII.
struct LineBytes {
  size_t firstControl = std::string_view::npos;
  bool nonAscii = false;
};

class usageScanner {
 public:
  virtual ~usageScanner() = default;
  // One line with its newline; whether it was understood. Copies the line
  // into padded memory first.
  bool feed(std::string_view line);
  // As `feed`, for a line followed by at least kLinePadding readable bytes.
  virtual bool feedPadded(std::string_view line) = 0;
  // As `feedPadded`, told what the reader learnt of the line's bytes, so
  // that a scanner which must check them need not look at them again.
  virtual bool feedRead(std::string_view line, const LineBytes&) { return feedPadded(line); }
  virtual fileAgg finalize(const std::string& path, int64_t mtimeNs, int64_t size) = 0;
  // Whether a state read back with `loadState` is usable.
  virtual bool valid() const = 0;
  // The state as compact JSON text; nullopt when it cannot be encoded.
  virtual std::optional<std::string> state() const = 0;
  // Replaces the state with a decoded one; false when the text does not decode.
  virtual bool loadState(std::string_view text) = 0;
  // Messages that other transcripts may hold too are counted only when
  // `claims` lets this file (ranked by `rank`, its modification time) count
  // them. Only Claude transcripts copy one another (on resume); the other
  // scanners ignore it.
  virtual void useClaims(messageClaims*, int64_t /*rank*/) {}

 private:
  std::string scratch_;
};

// A new empty scanner for "claude", "codex" or "gemini"; nullptr otherwise.
std::unique_ptr<usageScanner> newUsageScanner(std::string_view provider, const std::string& path);
std::unique_ptr<usageScanner> newClaudeScan(const std::string& path);
std::unique_ptr<usageScanner> newCodexScan();
std::unique_ptr<usageScanner> newGeminiScan();

struct ScanResult {
  int64_t offset = 0;  // just after the last complete line fed
  bool ok = false;
};

// Feeds the file's lines from `offset`. A plain scan treats an unopenable file
// as empty and skips rejected lines; a strict one fails on either, and on a
// read error. A last line without a newline is fed but lies beyond the
// returned offset.
ScanResult scanUsageFileFrom(const std::string& path, int64_t offset, usageScanner& sc, bool strict);

// A transcript's file name without a ".jsonl" ending: the session id of a
// transcript that names none.
std::string transcriptStem(const std::string& path);
// A one-line prompt label of at most 80 bytes, or "" for no prompt.
std::string cleanPrompt(std::string_view text);
// The plain text of a message's content given as raw JSON: a string as is,
// or the "text" of every {"type":"text"} element, each followed by a space.
std::string extractTextContent(std::string_view rawContent);

}  // namespace usage
