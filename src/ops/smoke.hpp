#pragma once
// The submit smoke test: for every AI harness session the running agent
// lists as a run, type a probe line with Enter, then a second probe without,
// and judge from the screen whether the Enter really submitted the first.
// Typing into a session can cancel what runs there or send a prompt to a
// model, so it never happens unasked: the sessions are listed and the user
// confirms on a terminal; without one, --yes or explicit session ids are
// the consent.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ops {

// The verdict of one screen: where the probes stand.
enum class SmokeVerdict { Submitted, Stuck, NoSecondProbe };
SmokeVerdict judgeSmokeScreen(std::string_view screen);

// The probe text for a run: inside bracketed-paste markers for the
// providers whose composers treat a typed Enter as a newline otherwise.
std::string smokeWrapFor(std::string_view provider, std::string_view text);

// How to ask before typing: whether a person is at a terminal, and how to
// read one answer line (nullopt at the end of input).
struct SmokePrompt {
  bool terminal = false;
  std::function<std::optional<std::string>()> readLine;
};

int runSmokeWith(const std::vector<std::string>& args, const SmokePrompt& prompt);
// runSmokeWith with standard input as the terminal when it is one.
int runSmoke(const std::vector<std::string>& args);

}  // namespace ops
