// Hashing an update artifact while streaming it, against `sha256sum` on the
// same file in the same run. Prints the median of five runs each and the
// ratio (ours / sha256sum: below 1 is faster).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ops/update_manifest.hpp"
#include "platform/shells_exec.hpp"
#include "util/crypto.hpp"
#include "util/process_run.hpp"
#include "util/strings.hpp"

namespace {
using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Takes the vector by value, so the caller's run order survives the sort. It must not be empty;
  // five runs give index 2, the third fastest.
  return v[v.size() / 2];
}
}  // namespace

int main() {
  char tmpl[] = "/tmp/bench-update-XXXXXX";
  // mkdtemp writes the generated name over the X's, so the template has to be a writable array,
  // not a pointer to a literal.
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/artifact.bin";
  const size_t mb = 256;
  {
    std::ofstream out(path, std::ios::binary);
    std::string chunk = util::randomBytes(1 << 20);
    // The same random 1 MiB chunk goes out 256 times, 268,435,456 bytes in all; leaving the block
    // closes the stream before the file is hashed.
    for (size_t i = 0; i < mb; ++i) out.write(chunk.data(), (std::streamsize)chunk.size());
  }
  std::string sum = platform::findExecutable("sha256sum");
  std::vector<double> ours, peer;
  std::string oursHex, peerHex;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    auto d = ops::sha256File(path);
    ours.push_back(since(t0));
    if (d) oursHex = util::hexEncode(*d);
    if (!sum.empty()) {
      util::ProcessOptions o;
      o.argv = {sum, path};
      o.timeout = std::chrono::seconds(120);
      // The clock restarts here so that our own hash is not counted; the peer's time includes
      // starting its process.
      t0 = Clock::now();
      auto r = util::runProcess(o);
      peer.push_back(since(t0));
      // The 64 hex digits come first in the output, with the file name after them.
      peerHex = r.out.substr(0, 64);
    }
  }
  std::printf("artifact %zu MB: ours %.3f s (%.0f MB/s)", mb, median(ours), mb / median(ours));
  if (!peer.empty())
    std::printf("  sha256sum %.3f s (%.0f MB/s)  ratio ours/sha256sum %.2fx  digests %s", median(peer),
                mb / median(peer), median(ours) / median(peer), oursHex == peerHex ? "agree" : "DIFFER");
  else std::printf("  (sha256sum not installed)");
  std::printf("\n");
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
