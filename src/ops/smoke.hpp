#pragma once
// The submit smoke test: for every AI harness session the running agent
// lists as a run, type a probe line with Enter, then a second probe without,
// and judge from the screen whether the Enter really submitted the first.
#include <chrono>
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

int runSmoke(const std::vector<std::string>& args);

}  // namespace ops
