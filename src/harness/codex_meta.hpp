#pragma once
// The first line of a Codex rollout file, which says who wrote the rollout
// and for which working folder.
#include <cstddef>
#include <optional>
#include <string>

namespace harness {

struct codexMetaPayload {
  std::string ID;
  std::string Cwd;
  std::string Originator;
  std::string Source;  // the raw JSON value, undecoded ("" when absent)
};

struct codexMeta {
  std::string Type;
  codexMetaPayload Payload;
};

inline constexpr size_t kCodexMetaHeadBytes = 524288;

// The file's first line (up to and including the first line feed, at most
// `limit` bytes), trimmed; none when the file cannot be read.
std::optional<std::string> readHeadLine(const std::string& path, size_t limit);
// The rollout's "session_meta" line, or the zero record.
codexMeta readCodexMeta(const std::string& path);
// Written by the interactive command-line client.
bool codexMetaOwnedByCLI(const codexMeta& m);

}  // namespace harness
