/*
 * Stores chat latency samples as JSON lines and summarises them as percentiles. A sample decoded
 * by chatLatencyFromJSON can have its client time checked by chatLatencyCheckClientTime before
 * appendChatLatency computes the total and writes the line; the append does no range check itself,
 * so that order matters. On the way back, readLatencyFile decodes the lines with the same function
 * and chatLatencyReport ranks them. A mutex shared through latencyFileMu keeps appends within this
 * process apart, while reading takes no lock.
 */
#include "chat/chat_latency.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "chat/line_scanner.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace chat {
namespace {

constexpr int64_t kMaxClientRttMs = 600000;

std::mutex& latencyFileMu() {
  static std::mutex mu;
  return mu;
}

// Takes the error number as an argument, so a caller can save errno before another system call
// changes it.
std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

}  // namespace

ordered_json toJSON(const chatLatencySample& s) {
  ordered_json o;
  o["at"] = s.at;
  o["session_id"] = s.sessionID;
  o["turns"] = s.turns;
  o["bytes"] = s.bytes;
  o["server_lag_ms"] = s.serverLagMs;
  o["client_rtt_ms"] = s.clientRttMs;
  o["total_ms"] = s.totalMs;
  o["channel"] = s.channel;
  if (!s.note.empty()) o["note"] = s.note;
  return o;
}

// Missing and null keys keep the sample's defaults, and unknown keys are ignored. The result is
// built in a local sample, so `out` is untouched when decoding fails.
bool chatLatencyFromJSON(const json& v, chatLatencySample& out) {
  if (!v.is_object()) return false;
  // Exact key names: the sample's own keys, nothing folded.
  auto text = [&](const char* key, std::string& dst) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    dst = it->get<std::string>();
    return true;
  };
  auto integer = [&](const char* key, int64_t& dst) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (it->is_number_integer() || it->is_number_unsigned()) {
      // Larger values do not fit int64_t and would turn negative, so they are refused. A number
      // with a fraction or exponent, such as 12.0, is parsed as floating point and also fails.
      if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
      dst = it->get<int64_t>();
      return true;
    }
    return false;
  };
  chatLatencySample s;
  if (!text("at", s.at) || !text("session_id", s.sessionID) || !integer("turns", s.turns) ||
      !integer("bytes", s.bytes) || !integer("server_lag_ms", s.serverLagMs) ||
      !integer("client_rtt_ms", s.clientRttMs) || !integer("total_ms", s.totalMs) || !text("channel", s.channel) ||
      !text("note", s.note))
    return false;
  out = std::move(s);
  return true;
}

std::string chatLatencyPath() { return util::baseStateDir() + "/chat-latency.jsonl"; }

void chatLatencyCheckClientTime(chatLatencySample& s) {
  // Both ends are allowed: 600000 is kept, while -1 and 600001 become 0. The marker is added after
  // an existing note, and trimming removes the leading space when there was none.
  if (s.clientRttMs >= 0 && s.clientRttMs <= kMaxClientRttMs) return;
  s.clientRttMs = 0;
  s.note = std::string(util::trimSpace(s.note + " client_rtt_discarded"));
}

std::string appendChatLatency(chatLatencySample s) {
  if (util::trimSpace(s.at).empty()) s.at = util::rfc3339Nano(util::now());
  // The total is derived here and replaces whatever the caller supplied: a lag of 400 and a client
  // time of 150 store 550.
  s.totalMs = s.serverLagMs + s.clientRttMs;
  std::string line = util::jsonEncode(toJSON(s)) + "\n";
  std::lock_guard lk(latencyFileMu());
  std::string dir = util::baseStateDir();
  if (auto made = util::ensureDir(dir, 0700); !made) return made.error();
  std::string path = chatLatencyPath();
  // O_APPEND places the write at the current end of the file even if another process has added
  // lines since the open.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errnoText("open " + path, errno);
  // One write, so a concurrent reader sees a whole line or a broken tail it skips.
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return errnoText("write " + path, err);
  if (size_t(n) != line.size()) return "write " + path + ": short write";
  return "";
}

namespace {

// `missing` is set only when the open fails, so the caller must initialise it to false. Blank or
// undecodable lines are skipped without an error, which lets one damaged line leave the other
// samples usable.
std::pair<std::vector<chatLatencySample>, std::string> readLatencyFile(bool* missing) {
  std::vector<chatLatencySample> out;
  std::string path = chatLatencyPath();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing) *missing = errno == ENOENT;
    return {out, errnoText("open " + path, errno)};
  }
  chatLineScanner sc(fd);
  while (sc.Scan()) {
    auto line = util::trimSpace(sc.text());
    if (line.empty() || line.front() != '{') continue;
    auto v = util::jsonDecodeFirst(line);
    if (!v) continue;
    chatLatencySample s;
    if (chatLatencyFromJSON(*v, s)) out.push_back(std::move(s));
  }
  // The scanner's error is returned along with the samples read before it.
  std::string err = sc.err();
  ::close(fd);
  return {out, err};
}

}  // namespace

std::pair<std::vector<chatLatencySample>, std::string> readChatLatency() { return readLatencyFile(nullptr); }

int64_t percentileMS(const std::vector<int64_t>& values, double fraction) {
  if (values.empty()) return 0;
  auto v = values;
  std::sort(v.begin(), v.end());
  // Adding 0.5 and truncating rounds to the nearest 1-based rank. Twenty values at 0.95 give 19.5,
  // so the 19th smallest; four values at 0.5 give 2.5, so the 2nd. The clamps keep the rank inside
  // the list for small lists or extreme fractions.
  double r = double(v.size()) * fraction + 0.5;
  int64_t rank = int64_t(r);
  if (rank < 1) rank = 1;
  if (rank > int64_t(v.size())) rank = int64_t(v.size());
  return v[size_t(rank - 1)];
}

std::string chatLatencyReport(const std::vector<chatLatencySample>& samples) {
  std::string out = util::sprintf("chat latency — %s\n", chatLatencyPath().c_str());
  if (samples.empty()) {
    out += "  NO SAMPLES. Open a conversation on the phone and let a few turns arrive.\n";
    out += "  Until this file has data, no speed claim about Chat can be verified.\n";
    return out;
  }
  out += util::sprintf("  samples: %d", int(samples.size()));
  if (samples.size() < 30) out += "   ⚠ FEWER THAN 30 — treat p95 as indicative, not a baseline";
  out += "\n";
  std::vector<int64_t> total, lag, rtt;
  for (const auto& s : samples) {
    total.push_back(s.totalMs);
    lag.push_back(s.serverLagMs);
    rtt.push_back(s.clientRttMs);
  }
  // Each row is ranked on its own, so the parts need not add up to the total. With lag/rtt pairs
  // 0/90, 10/0 and 90/10 the p50 values are 10 and 10, yet the total's p50 is 90.
  auto row = [&](const char* label, const std::vector<int64_t>& v, const char* tail) {
    out += util::sprintf("  %-22s p50 %6lld ms   p95 %6lld ms%s\n", label, (long long)percentileMS(v, 0.5),
                         (long long)percentileMS(v, 0.95), tail);
  };
  row("disk -> screen (total)", total, "");
  row("  server lag", lag, "   <- poll cadence (plan A5)");
  row("  client rtt", rtt, "   <- relay + payload + render");
  // First and last follow file order, not the order of the "at" times.
  out += util::sprintf("  first: %s\n  last:  %s\n", samples.front().at.c_str(), samples.back().at.c_str());
  return out;
}

int runChatLatencyDiag() {
  bool missing = false;
  auto [samples, err] = readLatencyFile(&missing);
  // A missing file counts as having no samples, so the report with its hint is printed, still with
  // status 1. Other errors print just the message, even if some samples were read.
  if (!err.empty() && !missing) {
    std::printf("chat-latency: %s\n", err.c_str());
    std::fflush(stdout);
    return 1;
  }
  std::fputs(chatLatencyReport(samples).c_str(), stdout);
  std::fflush(stdout);
  return samples.empty() ? 1 : 0;
}

}  // namespace chat
