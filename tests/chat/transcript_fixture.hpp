/*
 * Each claude-style builder returns one finished record as a single line of text, while toolUse
 * returns a bare content block to be placed in an array for claudeAssistant. dump() without an
 * indent writes no line breaks and escapes those inside strings, so a record stays on one line
 * when writeLines puts it into a file.
 */
#pragma once
// Small transcripts written line by line into a temporary folder, and the
// JSON line shapes of the harnesses.
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/temp_dir.hpp"

namespace chatfx {
using nlohmann::json;

inline void writeLines(const std::string& path, const std::vector<std::string>& lines, bool finalNewline = true) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < lines.size(); ++i) {
    f << lines[i];
    // With finalNewline false the last line stays open; an empty list gives an empty file either
    // way.
    if (i + 1 < lines.size() || finalNewline) f << "\n";
  }
}

// Adds no newline of its own, so a test can complete an open last line.
inline void appendText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << text;
}

inline std::string claudeUser(const std::string& text, const std::string& ts = "2025-01-01T00:00:00Z") {
  return json{{"type", "user"}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", text}}}}.dump();
}

inline std::string claudeAssistant(const json& blocks, const std::string& ts = "2025-01-01T00:00:01Z") {
  return json{{"type", "assistant"}, {"timestamp", ts}, {"message", {{"role", "assistant"}, {"content", blocks}}}}
      .dump();
}

inline json toolUse(const std::string& name, const json& input, const std::string& id = "toolu_1") {
  return json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}

// Tool results travel in a user record, here without a timestamp; is_error is left out, not false,
// for a good call.
inline std::string toolResult(const std::string& id, bool isError, const std::string& out = "ok") {
  json block{{"type", "tool_result"}, {"tool_use_id", id}, {"content", out}};
  if (isError) block["is_error"] = true;
  return json{{"type", "user"}, {"message", {{"role", "user"}, {"content", json::array({block})}}}}.dump();
}

inline std::string assistantText(const std::string& text) {
  return claudeAssistant(json::array({{{"type", "text"}, {"text", text}}}));
}

}  // namespace chatfx
