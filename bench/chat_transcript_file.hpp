/*
 * Alternates two fixed JSON line shapes, told apart by a running number, and gathers them in
 * memory so that the file is written in chunks of just over 8 MiB.
 */
#pragma once
// A synthetic Claude Code transcript for the chat benchmarks: ~100-byte
// records, user and assistant in turn, `mb` MiB in all.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace chat_bench {

inline void writeTranscriptFile(const std::string& path, size_t mb) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string buf;
  size_t target = mb << 20, written = 0;
  for (uint64_t i = 0; written < target; ++i) {
    char line[256];
    int n =
        (i % 2 == 0)
            ? std::snprintf(
                  line, sizeof line,
                  R"({"type":"user","timestamp":"2025-01-01T00:00:00Z","message":{"role":"user","content":"prompt %09llu"}})"
                  "\n",
                  (unsigned long long)i)
            : std::snprintf(
                  line, sizeof line,
                  R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"ok %llu"}]}})"
                  "\n",
                  (unsigned long long)i);
    buf.append(line, size_t(n));
    if (buf.size() > (8u << 20)) {
      f.write(buf.data(), std::streamsize(buf.size()));
      // Only flushed bytes count towards the target, so the loop ends on a chunk boundary: asking
      // for 1 MiB gives just over 8 MiB, and 1024 MiB takes 128 chunks.
      written += buf.size();
      buf.clear();
    }
  }
  f.write(buf.data(), std::streamsize(buf.size()));
}

}  // namespace chat_bench
