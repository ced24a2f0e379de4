#include "agent/channel.hpp"

#include <unistd.h>

#include <cstdio>

#include "util/env.hpp"
#include "util/strings.hpp"

namespace agent {
std::string channelRefusalText(std::string_view role, const std::vector<channelSplit>& splits) {
  const std::string bar(68, '=');
  const std::string ch = util::runtimeChannel();
  std::string s;
  s += "\n" + bar + "\nTARVIK CHANNEL POISONED (" + std::string(role) +
       ") - refusing to start on the wrong channel\n  resolved channel=" + util::goQuote(ch) +
       "  TARVIK_CHANNEL=" + util::goQuote(env::get("TARVIK_CHANNEL")) +
       "  compiled=" + util::goQuote(util::kCompiledChannel) + "\n";
  for (const auto& sp : splits)
    s += "  SPLIT " + sp.which + ": want " + util::goQuote(sp.want) + ", got " + util::goQuote(sp.got) + "\n";
  s += "  A leaked env var flipped the channel; the guard/state would target the OTHER channel and this\n"
       "  launch would silently no-op (2026-07-12 black-screen incident). Relaunch via the pinned\n"
       "  run_{serve,sessiond,mesh}_" +
       ch + ".cmd (setlocal-pinned env) - do NOT inherit this shell's env.\n" + bar + "\n";
  return s;
}

void assertChannelConsistent(std::string_view role) {
  auto splits = channelChecks();
  if (splits.empty()) return;
  std::string text = channelRefusalText(role, splits);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(2, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += (size_t)n;
  }
  // _exit, not exit: threads started before the check (watchers, the
  // notifier) are still running, and static destructors must not run under
  // them. The refusal was written straight to the descriptor; stdio is
  // flushed by hand.
  std::fflush(nullptr);
  ::_exit(3);
}

}  // namespace agent
