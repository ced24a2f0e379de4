/*
 * Puts the reset prefix and the carry ahead of the emulator's repaint; the 64 KiB reserved is no
 * limit.
 */
#include "term/repaint_snapshot.hpp"

#include "term/emulator.hpp"

namespace term {

std::string buildRepaintSnapshot(const Emulator& emu, std::string_view carry) {
  std::string out;
  out.reserve(kRepaintPrefix.size() + carry.size() + 64 * 1024);
  out.append(kRepaintPrefix);
  out.append(carry);
  emu.appendRepaint(out);
  return out;
}

}  // namespace term
