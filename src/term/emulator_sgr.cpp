// SGR: colours and attributes of the pen, in every form programs send them
// (";"-separated or ":" sub-parameters, 16, 256 and RGB colours).
#include "term/emulator_state.hpp"

#include <algorithm>

namespace term {

// Applies one SGR sequence to the pen. sgr() copies the pen's colours and style bits into a small
// struct, sgrParams() changes that copy parameter by parameter from left to right, and sgr() then
// writes the result back, so a later parameter overrides an earlier one. Palette numbers become
// colours through sgrColor(), which keeps just the low 8 bits, so callers pass 0 to 255.
uint32_t Emulator::Impl::sgrColor(int v) { return color::indexed(uint8_t(v)); }

// SGR: parameters are ";"-separated; colours and underline styles may
// come as ":" sub-parameters.
void Emulator::Impl::sgr(const VtSeq& q) {
  // Worked on unpacked, stored once at the end.
  struct {
    uint32_t fg, bg;
    uint16_t attrs;
  } p{pen.fg(), pen.bg, pen.style()};
  sgrParams(q, p);
  pen.setFg(p.fg);
  pen.bg = p.bg;
  pen.setStyle(p.attrs);
}

template <class Pen>
void Emulator::Impl::sgrParams(const VtSeq& q, Pen& p) {
  // The loop below would do nothing without parameters, so the reset an empty SGR stands for is
  // done here.
  if (q.nparams == 0) {
    p.fg = p.bg = color::kDefault;
    p.attrs = 0;
    return;
  }
  for (int i = 0; i < q.nparams; i++) {
    // A negative parameter counts as 0 and so resets the pen.
    int v = q.params[i] < 0 ? 0 : q.params[i];
    // Sub-parameters that belong to this one.
    int nsub = 0;
    while (i + 1 + nsub < q.nparams && q.isSub(i + 1 + nsub)) nsub++;
    auto flag = [&](uint16_t bit, bool on) { p.attrs = on ? (p.attrs | bit) : (p.attrs & ~bit); };
    switch (v) {
      case 0:
        p.fg = p.bg = color::kDefault;
        p.attrs = 0;
        break;
      case 1: flag(attr::kBold, true); break;
      case 2: flag(attr::kDim, true); break;
      case 3: flag(attr::kItalic, true); break;
      case 4: {
        // Styles above 3 are clamped: 4:3 gives 3, 4:5 also gives 3, 4:0 removes the underline,
        // and a bare 4 gives 1.
        int u = nsub ? std::clamp(q.param(i + 1, 1), 0, 3) : 1;
        p.attrs = uint16_t((p.attrs & ~attr::kUnderlineMask) | (u << attr::kUnderlineShift));
        break;
      }
      case 5:
      case 6: flag(attr::kBlink, true); break;
      case 7: flag(attr::kInverse, true); break;
      case 9: flag(attr::kStrike, true); break;
      case 21: p.attrs = uint16_t((p.attrs & ~attr::kUnderlineMask) | (2 << attr::kUnderlineShift)); break;
      // Bold and dim have one shared off code, so both go.
      case 22: flag(attr::kBold | attr::kDim, false); break;
      case 23: flag(attr::kItalic, false); break;
      case 24: p.attrs &= ~attr::kUnderlineMask; break;
      case 25: flag(attr::kBlink, false); break;
      case 27: flag(attr::kInverse, false); break;
      case 29: flag(attr::kStrike, false); break;
      case 39: p.fg = color::kDefault; break;
      case 49: p.bg = color::kDefault; break;
      case 38:
      case 48:
      case 58: {
        uint32_t c = color::kDefault;
        bool ok = false;
        if (nsub) {
          int form = q.param(i + 1, 0);
          if (form == 5 && nsub >= 2) {
            c = sgrColor(std::clamp(q.param(i + 2, 0), 0, 255));
            ok = true;
          } else if (form == 2 && nsub >= 4) {
            // 38:2:10:20:30 has nsub 4 and red at i + 2; 38:2:0:10:20:30 has nsub 5 and red at i +
            // 3.
            int b = nsub >= 5 ? i + 3 : i + 2;  // a colour space id may stand first
            c = color::rgb(uint8_t(std::clamp(q.param(b, 0), 0, 255)), uint8_t(std::clamp(q.param(b + 1, 0), 0, 255)),
                           uint8_t(std::clamp(q.param(b + 2, 0), 0, 255)));
            ok = true;
          }
        } else if (i + 1 < q.nparams) {
          int form = q.param(i + 1, 0);
          if (form == 5 && i + 2 < q.nparams) {
            c = sgrColor(std::clamp(q.param(i + 2, 0), 0, 255));
            ok = true;
            // The ";" form has no sub-parameters to count, so its arguments are skipped by setting
            // nsub: in 38;5;196;1 the next parameter read is the 1, as bold.
            nsub = 2;
          } else if (form == 2 && i + 4 < q.nparams) {
            c = color::rgb(uint8_t(std::clamp(q.param(i + 2, 0), 0, 255)),
                           uint8_t(std::clamp(q.param(i + 3, 0), 0, 255)),
                           uint8_t(std::clamp(q.param(i + 4, 0), 0, 255)));
            ok = true;
            nsub = 4;
          } else {
            // Unknown or cut short: just the form number is skipped, and what follows is read as
            // ordinary parameters.
            nsub = 1;
          }
        }
        // 58 sets nothing, but is parsed so that its arguments aren't taken for attributes: the 5
        // in 58;5;1 would turn on blink.
        if (ok && v == 38) p.fg = c;
        else if (ok && v == 48) p.bg = c;
        break;
      }
      default:
        // The bright ranges map to palette entries 8 to 15: 95 gives 95 - 90 + 8 = 13.
        if (v >= 30 && v <= 37) p.fg = sgrColor(v - 30);
        else if (v >= 40 && v <= 47) p.bg = sgrColor(v - 40);
        else if (v >= 90 && v <= 97) p.fg = sgrColor(v - 90 + 8);
        else if (v >= 100 && v <= 107) p.bg = sgrColor(v - 100 + 8);
        break;
    }
    i += nsub;
  }
}

}  // namespace term
