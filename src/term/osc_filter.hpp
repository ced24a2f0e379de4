#pragma once
// Filter in front of a session's emulator: OSC sequences ended by BEL (window
// titles and the like) are dropped, those ended by ESC "\" pass whole, and an
// OSC split across chunks is held until it ends. The output ring and the live
// subscribers get the raw bytes; only the emulator sees the filtered ones.
#include <string>
#include <string_view>

namespace term {

struct oscFilter {
  static constexpr size_t kMaxBody = 8192;

  bool inOSC = false;       // inside an OSC string
  bool escPending = false;  // the last byte seen was an ESC whose meaning depends on the next
  std::string body;         // the OSC body held back so far

  // The bytes of `chunk` to pass on to the emulator.
  std::string Feed(std::string_view chunk);
  // Whether Feed would return `chunk` unchanged and keep nothing (no OSC
  // in it or in progress, nor an ESC at its end): then the chunk may go to
  // the emulator as it is, without the copy.
  bool passesWhole(std::string_view chunk) const;
  // The bytes held back so far (an OSC in progress, or an ESC whose meaning
  // the next byte decides), as they came.
  std::string held() const;
  // Back to the initial state (a new emulator is about to be fed from scratch).
  void reset();
};

}  // namespace term
