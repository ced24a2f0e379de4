#pragma once
// A deterministic generator of harness transcript trees shaped like real
// ones: Claude Code projects (user prompts, assistant messages written as one
// to three lines that repeat id and usage, tool results of 0.5 to 64 KB,
// sub-agent files), Codex rollouts and Gemini CLI chats. The same seed gives
// the same bytes. Every assistant line carries a message id and a request
// id and no message is replayed into another file, so the totals follow the
// same rules as other readers of these files.
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace usagebench {

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 2685821657736338717ull;
  }
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
  uint64_t range(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }

 private:
  uint64_t s_;
};

inline const char* kModels[] = {"claude-sonnet-4-6", "claude-opus-4-8", "claude-haiku-4-5"};

// Text of about `n` bytes as it appears inside a JSON string: words, escaped
// line feeds, quotes and backslashes.
inline void jsonText(Rng& r, size_t n, std::string& out) {
  static const char* words[] = {"const",        "return", "value",       "error", "file", "path", "test", "build",
                                "src/main.cpp", "0x7ffe", "std::string", "{",     "}",    "=>",   "ok",   "failed"};
  size_t start = out.size();
  while (out.size() - start < n) {
    uint64_t k = r.below(40);
    if (k == 0) out += "\\n";
    else if (k == 1) out += "\\\"";
    else if (k == 2) out += "\\\\";
    else if (k == 3) out += "\\t";
    else out += words[r.below(16)];
    out += ' ';
  }
}

inline std::string stamp(int day, int64_t secs) {
  secs %= 86400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "2026-06-%02dT%02d:%02d:%02d.%03dZ", 1 + day, (int)(secs / 3600),
                (int)(secs / 60 % 60), (int)(secs % 60), (int)(secs * 7 % 1000));
  return buf;
}

inline std::string uuid(Rng& r) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-4%03llx-a%03llx-%012llx", (unsigned long long)(r.next() & 0xffffffff),
                (unsigned long long)(r.next() & 0xffff), (unsigned long long)(r.next() & 0xfff),
                (unsigned long long)(r.next() & 0xfff), (unsigned long long)(r.next() & 0xffffffffffffull));
  return buf;
}

struct ClaudeFileSpec {
  std::string path;
  std::string sessionId;
  std::string cwd;
  std::string idPrefix;  // unique per file: only a resumed copy repeats another file's ids
  int day = 0;
  size_t targetBytes = 0;
  bool sidechain = false;
  uint64_t seed = 0;
};

// Appends Claude Code lines to `out` until it has grown by `targetBytes`.
// `counter` numbers the messages so a later append continues the ids.
inline void claudeLines(const ClaudeFileSpec& f, Rng& r, int64_t& counter, size_t targetBytes, std::string& out) {
  const size_t start = out.size();
  const std::string side = f.sidechain ? "true" : "false";
  auto head = [&](const char* type, int64_t t) {
    return std::string("{\"parentUuid\":\"") + uuid(r) + "\",\"isSidechain\":" + side +
           ",\"userType\":\"external\",\"cwd\":\"" + f.cwd + "\",\"sessionId\":\"" + f.sessionId +
           "\",\"version\":\"2.1.3\",\"gitBranch\":\"main\",\"type\":\"" + type + "\",\"timestamp\":\"" +
           stamp(f.day, t) + "\",\"uuid\":\"" + uuid(r) + "\"";
  };
  while (out.size() - start < targetBytes) {
    int64_t n = counter++;
    int64_t t = 3600 + n * 7;
    // A prompt now and then.
    if (n % 9 == 0) {
      out += head("user", t) + ",\"message\":{\"role\":\"user\",\"content\":\"";
      jsonText(r, r.range(20, 300), out);
      out += "\"}}\n";
    }
    // One assistant message written as 1 to 3 lines repeating id and usage.
    const char* model = kModels[r.below(3)];
    std::string id = "msg_" + f.idPrefix + "_" + std::to_string(n);
    std::string req = "req_" + f.idPrefix + "_" + std::to_string(n);
    std::string usage = "{\"input_tokens\":" + std::to_string(r.range(1, 5000)) +
                        ",\"cache_creation_input_tokens\":" + std::to_string(r.range(0, 30000)) +
                        ",\"cache_read_input_tokens\":" + std::to_string(r.range(0, 200000)) +
                        ",\"output_tokens\":" + std::to_string(r.range(1, 4000)) + ",\"service_tier\":\"standard\"}";
    int parts = (int)r.range(1, 3);
    for (int p = 0; p < parts; ++p) {
      out += head("assistant", t + 1) + ",\"requestId\":\"" + req + "\",\"message\":{\"id\":\"" + id +
             "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"" + model + "\",\"content\":[";
      if (p == 0 && parts > 1) {
        out += "{\"type\":\"thinking\",\"thinking\":\"";
        jsonText(r, r.range(50, 800), out);
        out += "\",\"signature\":\"sig\"}";
      } else if (p == parts - 1 && r.below(2)) {
        out += "{\"type\":\"tool_use\",\"id\":\"toolu_" + std::to_string(n) +
               "\",\"name\":\"Bash\",\"input\":{\"command\":\"ls -la\"}}";
      } else {
        out += "{\"type\":\"text\",\"text\":\"";
        jsonText(r, r.range(20, 600), out);
        out += "\"}";
      }
      out += "],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":" + usage + "}}\n";
    }
    // A tool result of 0.5 to 64 KB (mostly small, some large).
    size_t size = r.below(4) == 0 ? r.range(16 * 1024, 64 * 1024) : r.range(512, 8 * 1024);
    out += head("user", t + 2) + ",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"toolu_" +
           std::to_string(n) + "\",\"type\":\"tool_result\",\"content\":\"";
    jsonText(r, size, out);
    out +=
        "\",\"is_error\":false}]},\"toolUseResult\":{\"stdout\":\"see "
        "above\",\"stderr\":\"\",\"interrupted\":false}}\n";
  }
}

inline void writeFile(const std::string& path, const std::string& text, int64_t mtime) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

inline void appendFile(const std::string& path, const std::string& text, int64_t mtime) {
  if (FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

struct Tree {
  std::vector<ClaudeFileSpec> claude;  // in order of modification time
  std::vector<int64_t> counters;       // next message number per Claude file
  size_t bytes = 0;
};

// `files` transcripts of about `totalBytes` together under `home`: mostly
// Claude Code (one in five sessions with a sub-agent file, one in 25 a
// resumed conversation that copies the one before), plus one Codex and one
// Gemini file per 50.
inline Tree generateTree(const std::string& home, size_t files, size_t totalBytes, uint64_t seed) {
  Tree tree;
  Rng r(seed);
  const size_t per = files ? totalBytes / files : 0;
  const int64_t baseTime = 1'790'000'000;
  std::string buf, lastMain;
  for (size_t i = 0; i < files; ++i) {
    buf.clear();
    const int64_t mtime = baseTime + (int64_t)i;
    if (i % 50 == 17) {  // Codex rollout
      Rng fr(seed ^ (i * 7919));
      std::string id = uuid(fr);
      int day = (int)(i % 14);
      buf += "{\"timestamp\":\"" + stamp(day, 100) + "\",\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id +
             "\",\"timestamp\":\"" + stamp(day, 100) + "\",\"cwd\":\"/home/u/code" + std::to_string(i % 7) +
             "\",\"originator\":\"codex_cli_rs\",\"cli_version\":\"0.50.0\",\"instructions\":\"";
      jsonText(fr, 4000, buf);
      buf += "\"}}\n{\"timestamp\":\"" + stamp(day, 101) +
             "\",\"type\":\"turn_context\",\"payload\":{\"cwd\":\"/home/u\",\"model\":\"gpt-5.5-codex\"}}\n";
      int64_t in = 0, cached = 0, out = 0;
      for (int k = 0; buf.size() < per; ++k) {
        buf += "{\"timestamp\":\"" + stamp(day, 200 + k) +
               "\",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\",\"output\":\"";
        jsonText(fr, fr.range(512, 16 * 1024), buf);
        in += (int64_t)fr.range(1000, 9000);
        cached += (int64_t)fr.range(0, 800);
        out += (int64_t)fr.range(10, 900);
        buf += "\"}}\n{\"timestamp\":\"" + stamp(day, 200 + k) +
               "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"total_token_usage\":{"
               "\"input_tokens\":" +
               std::to_string(in) + ",\"cached_input_tokens\":" + std::to_string(cached) +
               ",\"output_tokens\":" + std::to_string(out) +
               ",\"reasoning_output_tokens\":0,\"total_tokens\":" + std::to_string(in + out) + "}}}}\n";
      }
      std::string p = home + "/.codex/sessions/2026/06/" + std::to_string(10 + day) + "/rollout-" + id + ".jsonl";
      writeFile(p, buf, mtime);
    } else if (i % 50 == 33) {  // Gemini CLI chat
      Rng fr(seed ^ (i * 104729));
      int day = (int)(i % 14);
      std::string sid = uuid(fr);
      buf += "{\"sessionId\":\"" + sid + "\",\"projectHash\":\"h\",\"startTime\":\"" + stamp(day, 50) +
             "\",\"kind\":\"main\"}\n";
      for (int k = 0; buf.size() < per; ++k) {
        std::string id = "g" + std::to_string(k);
        int64_t out = 0;
        for (int v = 0, versions = (int)fr.range(1, 3); v < versions; ++v) {
          out += (int64_t)fr.range(10, 500);
          buf += "{\"id\":\"" + id + "\",\"timestamp\":\"" + stamp(day, 60 + k) +
                 "\",\"type\":\"gemini\",\"model\":\"gemini-2.5-pro\",\"content\":\"";
          jsonText(fr, fr.range(200, 4000), buf);
          buf += "\",\"tokens\":{\"input\":9000,\"output\":" + std::to_string(out) +
                 ",\"cached\":0,\"thoughts\":3,\"total\":" + std::to_string(9000 + out) + "}}\n";
        }
      }
      writeFile(home + "/.gemini/tmp/" + std::to_string(i) + "/chats/session-" + sid + ".jsonl", buf, mtime);
    } else {
      Rng fr(seed ^ (i * 2654435761ull));
      ClaudeFileSpec f;
      f.sessionId = uuid(fr);
      f.cwd = "/home/u/proj" + std::to_string(i % 23);
      f.idPrefix = std::to_string(seed) + "_" + std::to_string(i);
      f.day = (int)(i % 14);
      f.seed = seed ^ (i * 31);
      const std::string proj = home + "/.claude/projects/-home-u-proj" + std::to_string(i % 23);
      // Every fifth session's file is a sub-agent transcript beside it.
      if (i % 5 == 4 && !tree.claude.empty()) {
        f.sidechain = true;
        f.path = proj + "/" + tree.claude.back().sessionId + "/subagents/agent-" + std::to_string(i) + ".jsonl";
      } else {
        f.path = proj + "/" + f.sessionId + ".jsonl";
      }
      // Every 25th session resumes the one before: its file starts with a
      // copy of that conversation's lines (message and request ids kept), as
      // a resumed Claude Code conversation does.
      if (!f.sidechain && i % 25 == 11 && !lastMain.empty()) buf = lastMain;
      int64_t counter = 0;
      claudeLines(f, fr, counter, per, buf);
      writeFile(f.path, buf, mtime);
      if (!f.sidechain) lastMain = buf;
      tree.claude.push_back(f);
      tree.counters.push_back(counter);
    }
    tree.bytes += buf.size();
  }
  return tree;
}

}  // namespace usagebench
