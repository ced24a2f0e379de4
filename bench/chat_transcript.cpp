// The transcript engine beside the command-line tools a user would reach for.
//
// Generated inputs (never committed), sizes from the environment:
//   CHAT_BENCH_INDEX_MB  (default 1024) a transcript of ~100-byte lines
//   CHAT_BENCH_TURNS_MB  (default 200)  a Claude Code transcript of mixed
//                        records (text, thinking, tool calls and results,
//                        one 1 MB tool output every 5 MB)
//   CHAT_BENCH_DIR       where they are written (default: a temporary folder)
//   CHAT_BENCH_KEEP      set: leave the generated files in place
// Prints ours, the peer and the ratio per line. A peer that is not installed
// (wc, tail, jq) is skipped.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chat/line_index.hpp"
#include "chat/line_scanner.hpp"
#include "chat/transcript_pages.hpp"
#include "chat/turn_builder.hpp"
#include "chat_transcript_file.hpp"
#include "util/process_run.hpp"

namespace {
using Clock = std::chrono::steady_clock;
// A steady clock cannot be set back, so a time adjustment during a long run cannot bend a
// measurement.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// An unset, empty, zero, negative or non-numeric value gives the default, as atol returns 0 for
// text. Trailing text is ignored, so "64abc" counts as 64.
size_t envMB(const char* name, size_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  long n = std::atol(v);
  return n > 0 ? size_t(n) : def;
}

// Only whether the process started counts, not its exit code, so a tool that rejects --version
// still passes as installed.
bool have(const std::string& tool) {
  util::ProcessOptions o;
  o.argv = {tool, "--version"};
  o.timeout = std::chrono::seconds(5);
  return util::runProcess(o).started;
}

// Runs a peer; its standard output is read and dropped past 1 MiB, as a pipe
// into another program would take it.
double runPeer(const std::vector<std::string>& argv, const std::string& input = "", std::string* out = nullptr) {
  util::ProcessOptions o;
  o.argv = argv;
  o.input = input;
  o.timeout = std::chrono::minutes(10);
  // A caller that wants the output gets a cap of 64 MiB instead of 1 MiB, because that text is fed
  // to the next peer.
  o.outputCap = out ? (64u << 20) : (1u << 20);
  auto t0 = Clock::now();
  util::ProcessResult r = util::runProcess(o);
  // Taken before the reporting and the move below, so the figure covers starting the process,
  // feeding its input and draining its output, and nothing else.
  double s = since(t0);
  if (!r.ok()) std::fprintf(stderr, "peer %s failed: %s %s\n", argv[0].c_str(), r.startError.c_str(), r.err.c_str());
  if (out) *out = std::move(r.out);
  return s;
}

// Takes its own copy to sort, so the caller's samples keep their order. The input must not be
// empty; three rounds give index 1, the middle one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// Nearest sample without interpolation: for 30 samples p 0.5 picks index 15 and p 0.95 picks
// int(28.5) = 28. The min keeps p = 1 inside the vector, but an empty vector is not allowed.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

std::string pad(size_t n, char c = 'x') { return std::string(n, c); }

// Cycles through five record shapes by i % 5 until the byte count reaches the target, so the file
// runs over by at most part of its last record.
void writeTurnsFile(const std::string& path, size_t mb) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  size_t target = mb << 20, written = 0, sinceBig = 0;
  // Spliced into the JSON strings below without escaping and cut at arbitrary offsets, so it must
  // stay plain ASCII with no quotes, backslashes or control characters.
  std::string prose = "The parser reads one record per line; the index keeps a mark every 256 lines. ";
  std::string para;
  while (para.size() < 1500) para += prose;
  std::string out1k = pad(1000, 'o'), big = pad(1u << 20, 'b');
  for (uint64_t i = 0; written < target; ++i) {
    std::string line;
    switch (i % 5) {
      case 0:
        line = R"({"type":"user","timestamp":"2025-01-01T00:00:00Z","uuid":"u)" + std::to_string(i) +
               R"(","message":{"role":"user","content":"Please look at module )" + std::to_string(i) +
               R"( and fix it"}})";
        break;
      case 1:
        line =
            R"({"type":"assistant","timestamp":"2025-01-01T00:00:01Z","message":{"role":"assistant","model":"m","content":[{"type":"thinking","thinking":")" +
            para + R"(","signature":"sig"},{"type":"text","text":")" + para.substr(0, 400) +
            R"("},{"type":"tool_use","id":"t)" + std::to_string(i) +
            R"(","name":"Bash","input":{"command":"make -j3 test","description":"Run the tests"}}]}})";
        break;
      case 2:
        // The result names the call written one step earlier: i = 6 issues tool_use "t6" and i = 7
        // answers it through i - 1. Reordering the cases would break that pairing.
        line = R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t)" +
               std::to_string(i - 1) + R"(","content":")" + (sinceBig > (5u << 20) ? big : out1k + out1k) +
               R"(","is_error":false}]}})";
        // Reset only after the line is built, since the choice of payload above tests the same
        // counter. The big record's own size is then added at the end of the loop, so about 4 MiB
        // of other records follow before the next one.
        if (sinceBig > (5u << 20)) sinceBig = 0;
        break;
      case 3:
        line =
            R"({"type":"assistant","timestamp":"2025-01-01T00:00:02Z","message":{"role":"assistant","content":[{"type":"tool_use","id":"r)" +
            std::to_string(i) + R"(","name":"Read","input":{"file_path":"/home/me/src/file)" + std::to_string(i) +
            R"(.cpp"}}]}})";
        break;
      default:
        line =
            R"({"type":"assistant","timestamp":"2025-01-01T00:00:03Z","message":{"role":"assistant","content":[{"type":"text","text":")" +
            para.substr(0, 700) + R"("}]}})";
    }
    line += '\n';
    f.write(line.data(), std::streamsize(line.size()));
    written += line.size();
    sinceBig += line.size();
  }
}

// The same loop as the range reader, with the reference JSON reader.
size_t turnsWithNlohmann(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  chat::chatLineScanner sc(fd);
  chat::recordDecoderNlohmann dec;
  chat::transcriptRecord rec;
  chat::turnBuilder b;
  int64_t n = 0;
  while (sc.Scan()) {
    // Counted before any filtering, so the number handed to the builder is the 1-based line number
    // even when blank or undecodable lines are skipped.
    ++n;
    std::string_view t = sc.text();
    // The empty test must come first, as front() on an empty view is undefined; the brace test
    // then spares the decoder lines that cannot be JSON objects.
    if (!t.empty() && t.front() == '{' && dec.decode(t, rec)) b.handleRecord(rec, n);
  }
  ::close(fd);
  return b.turns().size();
}
}  // namespace

int main() {
  size_t indexMB = envMB("CHAT_BENCH_INDEX_MB", 1024), turnsMB = envMB("CHAT_BENCH_TURNS_MB", 200);
  std::string dir;
  bool own = false;
  if (const char* d = std::getenv("CHAT_BENCH_DIR"); d && *d) {
    dir = d;
  } else {
    // mkdtemp writes the generated name over the XXXXXX in place, so this has to be a mutable
    // string rather than a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "chat-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data()) ? tmpl : "/tmp";
    own = true;
  }
  const bool wc = have("wc"), jq = have("jq"), tail = have("tail");
  std::string big = dir + "/index.jsonl", mixed = dir + "/claude.jsonl";

  auto t0 = Clock::now();
  chat_bench::writeTranscriptFile(big, indexMB);
  writeTurnsFile(mixed, turnsMB);
  std::printf("generated %zu MB + %zu MB in %.1f s (%s)\n", indexMB, turnsMB, since(t0), dir.c_str());
  // Rates use the size on disk rather than the requested one, since both writers can run past
  // their target.
  double bigMB = double(std::filesystem::file_size(big)) / 1048576.0;
  double mixedMB = double(std::filesystem::file_size(mixed)) / 1048576.0;

  // 1. Index from nothing (file in the page cache) against wc -l.
  {
    std::vector<double> ours, peer;
    if (wc) runPeer({"wc", "-l", big});  // warms the page cache
    int64_t lines = 0;
    for (int i = 0; i < 3; ++i) {
      // Without this, the second and third rounds could be answered from the index left by the
      // round before instead of building it again.
      chat::chatLineIndexCacheClear();
      auto t = Clock::now();
      auto r = chat::chatLineIndexFor(big);
      ours.push_back(since(t));
      lines = r.index.lines;
      if (wc) peer.push_back(runPeer({"wc", "-l", big}));
    }
    std::printf("index     %.0f MB, %lld lines: ours %.3f s (%.0f MB/s)", bigMB, (long long)lines, median(ours),
                bigMB / median(ours));
    // A ratio of times, so below 1 means ours is faster; the simdjson ratios further down are the
    // other way up, where above 1 favours ours.
    if (wc) std::printf("  wc -l %.3f s  ratio ours/wc %.2fx", median(peer), median(ours) / median(peer));
    std::printf("\n");
    std::string kb = R"({"type":"user","message":{"role":"user","content":")";
    // Pads the record to exactly 1 KiB: the prefix, the filler and the 3 closing characters make
    // 1023 bytes, and the newline added on writing is the last.
    kb += std::string(1023 - kb.size() - 3, 'a') + R"("}})";
    // The stream is a temporary, destroyed at the end of the statement, so the line is flushed and
    // the file closed before the re-index looks at it.
    std::ofstream(big, std::ios::app) << kb << "\n";
    // The counter is cumulative, so it is sampled here and subtracted to leave out what the three
    // full rounds read.
    uint64_t before = chat::chatLineIndexBytesRead();
    auto t = Clock::now();
    chat::chatLineIndexFor(big);
    std::printf("re-index after a 1 KB append: read %llu bytes in %.6f s\n",
                (unsigned long long)(chat::chatLineIndexBytesRead() - before), since(t));
  }

  // 2. Turns over the mixed transcript: simdjson, nlohmann, jq.
  {
    std::string warm;
    // An untimed pass whose result is dropped, reading the whole file into the page cache so that
    // the first parser timed does not pay for the disk.
    if (jq) runPeer({"jq", "-c", "select(.type==\"assistant\")", mixed});
    auto t = Clock::now();
    auto r = chat::parseTranscriptRange(mixed, 0, 0, 0);
    double simd = since(t);
    t = Clock::now();
    size_t nl = turnsWithNlohmann(mixed);
    double nlo = since(t);
    std::printf("turns     %.0f MB: simdjson %zu turns %.3f s (%.0f turns/s, %.0f MB/s)\n", mixedMB, r.turns.size(),
                simd, double(r.turns.size()) / simd, mixedMB / simd);
    std::printf("          nlohmann %zu turns %.3f s (%.0f turns/s, %.0f MB/s)  simdjson is %.1fx faster\n", nl, nlo,
                double(nl) / nlo, mixedMB / nlo, nlo / simd);
    if (jq) {
      double j = runPeer({"jq", "-c", "select(.type==\"assistant\")", mixed});
      std::printf("          jq -c 'select(.type==\"assistant\")' %.3f s (%.0f MB/s)  simdjson/jq speed %.1fx\n", j,
                  mixedMB / j, j / simd);
    }
  }

  // 3. Pages on the big file with a warm index against tail | jq.
  {
    // Done outside the timed loop so that no page sample includes building the index.
    chat::chatLineIndexFor(big);
    int64_t total = chat::countTranscriptLines(big).lines;
    std::vector<double> tailT, beforeT, peer;
    size_t tailTurns = 0, beforeTurns = 0;
    for (int i = 0; i < 30; ++i) {
      auto t = Clock::now();
      auto p = chat::readTranscriptTailFrom(big, 200, 0, 50);
      tailT.push_back(since(t));
      tailTurns = p.turns.size();
      t = Clock::now();
      // Starts from the middle line, far from both ends of the file, where a reader without an
      // index would have to pass over half of it.
      auto w = chat::readTranscriptBefore(big, total / 2, 0, 50);
      beforeT.push_back(since(t));
      beforeTurns = w.turns.size();
    }
    if (tail && jq) {
      for (int i = 0; i < 15; ++i) {
        std::string out;
        // One sample spans both processes, run one after the other with tail's output held in
        // between, so the times runPeer returns are ignored here.
        auto t = Clock::now();
        runPeer({"tail", "-n", "200", big}, "", &out);
        runPeer({"jq", "-c", "."}, out);
        peer.push_back(since(t));
      }
    }
    std::printf("tail page %zu turns: p50 %.3f ms p95 %.3f ms\n", tailTurns, pct(tailT, 0.5) * 1e3,
                pct(tailT, 0.95) * 1e3);
    std::printf("before page %zu turns: p50 %.3f ms p95 %.3f ms\n", beforeTurns, pct(beforeT, 0.5) * 1e3,
                pct(beforeT, 0.95) * 1e3);
    // Stays empty unless both tail and jq were found, and pct must not be given an empty vector.
    if (!peer.empty())
      std::printf("tail -n 200 | jq -c . p50 %.3f ms p95 %.3f ms  ratio ours/peer (p50) tail %.3fx before %.3fx\n",
                  pct(peer, 0.5) * 1e3, pct(peer, 0.95) * 1e3, pct(tailT, 0.5) / pct(peer, 0.5),
                  pct(beforeT, 0.5) / pct(peer, 0.5));
  }

  // Being set is enough, so even an empty value keeps the files, whereas an empty CHAT_BENCH_DIR
  // counts as unset.
  if (std::getenv("CHAT_BENCH_KEEP")) return 0;
  std::filesystem::remove(big);
  std::filesystem::remove(mixed);
  if (own) std::filesystem::remove(dir);
  return 0;
}
