#pragma once
// The chat turn records every chat answer is made of, and their JSON form
// (keys in a fixed order; members marked "omitted when empty" left out).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json_fwd.hpp"

namespace chat {

struct chatQuestionOption {
  std::string label;
  std::string description;
};

struct chatQuestionItem {
  std::string header;
  std::string prompt;
  bool multiSelect = false;
  std::vector<chatQuestionOption> options;
};

struct chatQuestion {
  std::string id;
  std::vector<chatQuestionItem> items;
};

struct chatTurn {
  int64_t seq = 0;
  std::string role;
  std::string text;
  std::string tool;
  std::string hint;
  std::string ts;
  bool empty = false;
  int toolRun = 0;
  int toolFailed = 0;
  std::string author, authorKey, memberID;
  std::optional<chatQuestion> question;
  std::string questionID;
  std::string heading;
  bool truncated = false;
};

// Texts are written with invalid UTF-8 replaced when the value is encoded
// (util::jsonEncode), so a byte cut never makes an answer fail.
ordered_json toJSON(const chatTurn& t);
ordered_json toJSON(const chatQuestion& q);

}  // namespace chat
