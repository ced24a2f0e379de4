// Generated streams (text of every width, cursor moves, scroll regions,
// insert and delete, erases, modes, character sets, saved cursors, the
// alternate screen, resizes) through our emulator and the reference
// terminal: the screens and cursors must agree. Where the two are known to
// differ and ours is judged right, the departure is listed below as data,
// with a stream that shows it, and the generator leaves that case out; any
// other difference fails. The same streams check the repaint snapshot: a
// fresh terminal fed the snapshot taken part way and then the rest of the
// stream ends where the session does.
#include <gtest/gtest.h>

#include <random>

#include "reference_terminal.hpp"
#include "term/char_width.hpp"
#include "term/emulator.hpp"
#include "term/repaint_snapshot.hpp"
#include "util/utf8.hpp"

using namespace term;
using namespace reftest;

namespace {

// ---- the judged departures ----

struct Departure {
  const char* name;
  const char* why;  // why ours stays as it is, and how the generator keeps out of it
  int cols, rows;
  std::string stream;          // a stream on which the two differ
  int toCols = 0, toRows = 0;  // a resize after it, when set
};

const std::vector<Departure>& departures() {
  static const std::vector<Departure> list = {
      {"width_table",
       "the reference's width table is older: newer emoji (U+1F97A) it counts one cell wide are two in ours, as "
       "in current terminals, and some marks and format characters differ; the generator writes only "
       "characters both count alike (kAgreedText)",
       10, 2,
       "\xf0\x9f\xa5\xba"
       "x"},
      {"csi_s",
       "the reference ignores CSI s and CSI u; ours saves and restores the cursor with them, as xterm does "
       "while left and right margins are off; the generator saves with ESC 7 and ESC 8",
       10, 3, "\x1b[2;3H\x1b[s\x1b[H\x1b[uX"},
      {"cursor_rule",
       "the reference moves CUU, CUD, CNL and CPL past the scroll region's margins; ours stops there, as xterm "
       "does; the generator moves rows relatively only while no region is set",
       10, 6, "\x1b[2;4r\x1b[3;1H\x1b[5A"},
      {"invalid_utf8",
       "ours shows a byte that is no UTF-8 as U+FFFD where the reference drops it or reads it otherwise; the "
       "generator writes valid UTF-8 only",
       10, 2,
       "a\xc0\x80"
       "b"},
      {"ed3_clears_the_screen",
       "erase display 3 clears the screen with the scrollback in ours, as the session's history needs; the "
       "generator erases with 0, 1 and 2 only",
       10, 2, "text\x1b[3J"},
      {"invalid_region",
       "the reference homes the cursor on a scroll region whose top is at or below its bottom; ours ignores "
       "the sequence whole, as xterm does; the generator sets regions of two rows or more",
       10, 5, "\x1b[3;4H\x1b[4;4r"},
      {"pending_wrap_kept",
       "the reference keeps a wrap pending at the last column across insert, delete and erase character and "
       "index, where xterm drops it; the generator moves the cursor forward before these",
       10, 3, "0123456789\x1b[Px"},
      {"il_dl_column",
       "insert and delete line leave ours at the left margin, as a DEC terminal; the reference keeps the "
       "column; the generator writes a carriage return after them",
       10, 3, "ab\x1b[L"},
      {"dec_graphics",
       "the reference draws some letters of the line drawing set otherwise (z as U+2A7E, not U+2265) and stops "
       "using the set after a character outside ASCII; the generator draws lines with letters both draw alike, "
       "in ASCII runs",
       10, 2, "\x1b(0z\xc3\xa9q"},
      {"soft_reset",
       "the reference keeps the pen and the saved cursor across a soft reset, which xterm resets; the generator "
       "writes no soft reset (the repaint snapshot's own one is followed by the state it restores)",
       10, 2, "\x1b[42m\x1b[!p\x1b[@"},
      {"rep_wraps",
       "the reference's repeat of the last character stops at the right margin; ours writes the characters as "
       "printed ones, wrapping, as xterm does; the generator does not repeat",
       6, 3, "abcdey\x1b[3b"},
      {"mode_47",
       "the reference does not know mode 47 (the alternate screen without clearing); the generator uses 1047 "
       "and 1049",
       10, 2, "abc\x1b[?47h"},
      {"wide_cut_by_an_edit",
       "a wide character that an insert pushes half past the right edge, or that an insert at its second half "
       "splits, the reference keeps as its first half, narrow; ours blanks it, leaving no half of a "
       "character, as xterm does; the generated comparison takes such a half as the blank it is in ours",
       6, 2, "abc\xe3\x83\x88\x1b[H\x1b[2@"},
      {"narrow_over_wide",
       "a narrow character written over the first half of a wide one the reference keeps two cells wide; "
       "ours makes it narrow and blanks the second half, as xterm does; the generated comparison takes the "
       "reference's cell as narrow",
       6, 2, "\xe3\x83\x88\x1b[Hx"},
      {"ich_dch_outside_region",
       "the reference ignores insert and delete character on rows outside the scroll region; a DEC terminal "
       "and ours do not; the generator inserts and deletes characters while no region is set",
       10, 5, "\x1b[3;4rabc\x1b[1;1H\x1b[P"},
      {"wide_at_the_edge_cursor",
       "after a wide character that ends at the last column the reference reports the cursor on its first "
       "half, xterm and ours on the last column (the next character wraps in both); the generated comparison "
       "takes the one for the other",
       6, 2, "abcd\xe3\x83\x88"},
      {"saved_cursor_per_screen",
       "the reference keeps one saved cursor for both screens, xterm and ours one per screen; the generator "
       "saves and restores on the main screen only",
       10, 5,
       "\x1b[2;2H\x1b[?1049h\x1b[4;4H\x1b"
       "7\x1b[?1049l"},
      {"insert_mode_wide",
       "the reference's insert mode moves the row by one cell for a wide character, which takes two; ours moves "
       "it by the character's width, as xterm does; the generator inserts ASCII text only",
       10, 2, "abc\x1b[H\x1b[4h\xe3\x83\x88"},
      {"no_autowrap_wide",
       "with autowrap off, after a wide character that ends at the last column the reference writes the next "
       "character on its first half, xterm and ours on the last column; the generator writes ASCII text only "
       "while autowrap is off",
       6, 2, "\x1b[?7labcd\xe3\x83\x88x"},
      {"saved_origin_mode",
       "the reference's saved cursor keeps no origin mode, which xterm and ours save and restore with it; the "
       "generator restores only in the origin mode of the save",
       10, 5,
       "\x1b[2;4r\x1b[?6h\x1b"
       "7\x1b[?6l\x1b"
       "8\x1b[HX"},
      {"restore_into_margins",
       "a cursor saved in origin mode and restored above a scroll region set since the reference leaves "
       "outside the region; xterm and ours put it inside the margins, where a cursor in origin mode always "
       "is; the generator restores while no region is set or origin mode is off",
       10, 6,
       "\x1b[?6h\x1b"
       "7\x1b[3;5r\x1b"
       "8"},
      {"cut_half_colours",
       "the blank left where half of a wide character was written over keeps the character's colours in ours "
       "and takes the default ones in the reference; the generator writes on the default background",
       10, 2, "\x1b[42m\xe3\x83\x88\x1b[m\x1b[Hx"},
      {"restore_unsaved",
       "the reference's saved cursor before any save holds colours that are not the default ones; the generator "
       "saves first",
       10, 2,
       "\x1b"
       "8x"},
      {"resize_rows",
       "when the rows change, the reference's cursor can leave the screen, and it takes no rows back from its "
       "history on growing (given them, it writes out of its bounds); ours keeps the cursor's row and takes "
       "rows back from the scrollback; the generator changes columns only",
       35, 10, "\x1b[9d\x1b[1J\x1b[9m\x1b[C\x1b[@\x1b(0lvm\x1b(B\x1b[3;10f", 6, 5},
      {"resize_fill",
       "columns a resize adds the reference paints in the pen's background; ours adds them blank; the "
       "generator resizes with the default pen",
       6, 2, "\x1b[42mab", 10, 2},
  };
  return list;
}

// The listed departures are still departures: when the reference or ours
// changes so that one no longer shows, the list is wrong.
TEST(GeneratedDifferential, EveryListedDepartureStillShows) {
  for (const Departure& d : departures()) {
    Emulator ours(d.cols, d.rows);
    ASSERT_TRUE(ours.write(d.stream));
    Reference ref(d.cols, d.rows);
    ref.write(d.stream);
    if (d.toCols) {
      ours.resize(d.toCols, d.toRows);
      ref.resize(d.toCols, d.toRows);
    }
    EXPECT_FALSE(screenDifferences(ours, ref, true).empty()) << d.name << " no longer differs: " << d.why;
  }
}

// Characters whose width both tables agree on; the generator picks from these.
const char32_t kAgreedText[] = {U'a',      U'Z',      U'~',      U' ',      U'\u00e9', U'\u2500', U'\u4e2d',
                                U'\u6587', U'\u30c8', U'\u30c6', U'\ud55c', U'\uff21', U'\u3042', U'\u25c6'};

TEST(GeneratedDifferential, TheGeneratorsCharactersHaveOneWidthInBoth) {
  for (char32_t ch : kAgreedText) {
    std::string s;
    util::appendRune(s, ch);
    Emulator ours(6, 1);
    ASSERT_TRUE(ours.write(s));
    Reference ref(6, 1);
    ref.write(s);
    EXPECT_TRUE(screenDifferences(ours, ref, true).empty()) << "U+" << std::hex << uint32_t(ch);
  }
}

// ---- the generator ----

// A piece of a stream: output bytes, then a resize when `cols` is set and
// the bytes after it.
struct Piece {
  std::string bytes;
  int cols = 0, rows = 0;
  std::string after;
};

class Generator {
 public:
  // `rowsToo`: resizes change the rows instead of the columns (for ours
  // alone: the snapshot's history lines then fit the width they came from).
  Generator(uint32_t seed, int cols, int rows, bool rowsToo = false)
      : rng_(seed), cols_(cols), rows_(rows), rowsToo_(rowsToo) {}

  std::vector<Piece> stream(int pieces) {
    // A save first: the reference's saved cursor before any save has no
    // default colours (departure "restore_unsaved").
    std::vector<Piece> out{
        Piece{"\x1b"
              "7",
              0, 0, ""}};
    for (int i = 0; i < pieces; i++) out.push_back(next());
    return out;
  }

 private:
  int pick(int n) { return int(rng_() % uint32_t(n)); }
  int count() { return pick(4) == 0 ? 0 : 1 + pick(pick(3) == 0 ? 12 : 3); }
  std::string num(int v) { return v == 0 ? std::string() : std::to_string(v); }
  std::string csi(const std::string& params, char f) { return "\x1b[" + params + f; }
  // `s` after a cursor forward, which ends a pending wrap and puts the
  // cursor on the last column after a wide character there, in both: the
  // reference keeps a pending wrap across edits, index and mode changes
  // (departure "pending_wrap_kept") and holds the cursor on the first half
  // of that wide character (departure "wide_at_the_edge_cursor"), which a
  // move that keeps the column or an edit at the cursor would show.
  std::string settled(const std::string& s) { return "\x1b[C" + s; }

  std::string text() {
    std::string out;
    int n = 1 + pick(pick(4) == 0 ? 40 : 8);
    for (int i = 0; i < n; i++) {
      if (pick(3)) {
        out.push_back(char('a' + pick(26)));
      } else {
        char32_t ch = kAgreedText[pick(int(std::size(kAgreedText)))];
        util::appendRune(out, ch);
        if (ch == U'a' && pick(4) == 0) out += "\xcc\x81";  // a combining acute
      }
    }
    return out;
  }

  Piece next() {
    Piece p;
    std::string& b = p.bytes;
    // (Never a soft reset, departure "soft_reset", nor a repeat of the last
    // character, departure "rep_wraps".)
    switch (pick(30)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: b = text(); break;
      case 5: b = pick(2) ? "\r\n" : (pick(2) ? settled("\n") : "\r"); break;
      case 6: b = pick(2) ? "\t" : (pick(2) ? "\b" : csi(num(count()), pick(2) ? 'I' : 'Z')); break;
      case 7: b = csi(num(pick(rows_ + 3)) + ";" + num(pick(cols_ + 3)), pick(2) ? 'H' : 'f'); break;
      case 8:
        // Rows move relatively only while no region is set (departure
        // "cursor_rule").
        if (!region_) b = settled(csi(num(count()), "ABEF"[pick(4)]));
        else b = csi(num(count()), "CDG`"[pick(4)]);
        break;
      case 9: b = settled(csi(num(pick(rows_ + 2)), 'd')); break;
      case 10: b = csi(num(pick(3)), 'K'); break;
      case 11:
        b = csi(num(pick(3)), 'J');
        break;  // never 3 (departure "ed3_clears_the_screen")
      // The reference keeps a pending wrap across these edits (departure
      // "pending_wrap_kept").
      // Insert and delete character only while no region is set
      // (departure "ich_dch_outside_region").
      case 12: b = settled(csi(num(count()), region_ ? 'X' : "@PX"[pick(3)])); break;
      // Insert and delete line take ours to the left margin, as a DEC
      // terminal; a carriage return after them keeps the reference with it
      // (departure "il_dl_column").
      case 13: b = csi(num(count()), "LM"[pick(2)]) + "\r"; break;
      case 14: b = csi(num(count()), "ST"[pick(2)]); break;
      case 15: {
        // Regions of two rows or more (departure "invalid_region"); a
        // bottom past the screen the reference takes as is, and then writes
        // out of its bounds.
        int t = pick(rows_ + 1), bo = pick(rows_ + 1);
        int top = std::max(t, 1), bot = bo == 0 ? rows_ : bo;
        if (pick(4) == 0 || top >= bot) {
          b = "\x1b[r";
          region_ = false;
        } else {
          b = csi(num(t) + ";" + num(bo), 'r');
          region_ = true;
        }
        break;
      }
      case 16:
        b = pick(3) == 0 ? "\x1b"
                           "E"
                         : settled(pick(2) ? "\x1b"
                                             "D"
                                           : "\x1bM");
        break;
      case 17: {
        static const char* modes[] = {"\x1b[?6h", "\x1b[?6l", "\x1b[20h", "\x1b[20l", "\x1b[?25l", "\x1b[?25h"};
        b = modes[pick(int(std::size(modes)))];
        // Insert mode and autowrap off around ASCII text (departures
        // "insert_mode_wide" and "no_autowrap_wide").
        if (pick(2)) {
          if (b == "\x1b[?6h" || b == "\x1b[?6l") origin_ = b == "\x1b[?6h";
        } else {
          bool insert = pick(2);
          // (Turning autowrap off drops a pending wrap in ours and xterm.)
          b = insert ? "\x1b[4h" : settled("\x1b[?7l");
          for (int i = 1 + pick(insert ? 8 : 40); i > 0; i--) b.push_back(char('a' + pick(26)));
          b += insert ? "\x1b[4l" : "\x1b[?7h";
        }
        break;
      }
      case 18: {
        // (No background colours, departure "cut_half_colours".)
        static const char* sgr[] = {"0", "1", "3", "4", "7", "9", "22", "24", "27", "31", "38;5;208", "39"};
        b = csi(sgr[pick(int(std::size(sgr)))], 'm');
        break;
      }
      case 19: {
        // Line drawing, through G0 or through G1 shifted in, and back; the
        // reference draws some other letters of the set otherwise and
        // stops using it after a character outside ASCII (departure
        // "dec_graphics").
        std::string lines;
        for (int i = 1 + pick(6); i > 0; i--) lines.push_back("jklmnqtuvwx"[pick(11)]);
        if (pick(4) == 0) b = pick(2) ? "\x1b)0" : "\x1b)B";
        else if (pick(2)) b = "\x1b(0" + lines + "\x1b(B";
        else b = "\x1b)0\x0e" + lines + "\x0f";
        break;
      }
      case 20: b = pick(2) ? "\x1bH" : csi(pick(2) ? "3" : "", 'g'); break;
      case 21:
        // Never CSI s/u (departure "csi_s"); on the main screen only (the
        // reference keeps one saved cursor for both screens, departure
        // "saved_cursor_per_screen").
        // The reference's saved cursor keeps no origin mode (departure
        // "saved_origin_mode"): a restore only in the mode of the save.
        if (alt_) break;
        if (pick(2) || origin_ != savedOrigin_ || (origin_ && region_)) {
          b = "\x1b"
              "7";
          savedOrigin_ = origin_;
        } else {
          b = "\x1b"
              "8";
        }
        break;
      case 22: {
        // (The reference keeps its alternate screen's line records at the
        // size it had before a resize and writes past them after one: no
        // alternate screen once the size changed, no resize while it shows.)
        // (Mode 47 the reference does not know, departure "mode_47".)
        static const char* alt[] = {"\x1b[C\x1b[?1049h", "\x1b[C\x1b[?1049l", "\x1b[C\x1b[?1047h",
                                    "\x1b[C\x1b[?1047l"};  // settled
        // Each enters from the main screen or leaves to it (departure
        // "alt_screen_entered_twice").
        if (resized_) break;
        b = alt[2 * pick(2) + (alt_ ? 1 : 0)];
        if (b == "\x1b[C\x1b[?1049h") savedOrigin_ = origin_;
        if (b == "\x1b[C\x1b[?1049l" && (origin_ != savedOrigin_ || (origin_ && region_))) b = "\x1b[C\x1b[?1047l";

        alt_ = !alt_;
        break;
      }
      case 23:
        if (pick(3) == 0 && !alt_) {
          // Columns only (departure "resize_rows"), with the default pen
          // (departure "resize_fill"); both go home after it and save the
          // cursor there.
          b = "\x1b[m";
          p.cols = rowsToo_ ? cols_ : 4 + pick(30);
          p.rows = rowsToo_ ? 2 + pick(12) : rows_;
          rows_ = p.rows;
          p.after =
              "\x1b[r\x1b[H\x1b"
              "7";
          savedOrigin_ = origin_;
          resized_ = true;
          cols_ = p.cols;
          region_ = false;
        } else {
          b = text();
        }
        break;
      default: b = text() + (pick(2) ? "\r\n" : ""); break;
    }
    return p;
  }

  std::mt19937 rng_;
  int cols_, rows_;
  bool region_ = false;  // a scroll region may be set
  bool alt_ = false;     // the alternate screen shows
  bool origin_ = false, savedOrigin_ = false;
  bool resized_ = false;
  bool rowsToo_;
};

// The bytes of a stream, readable in a failure message.
std::string escaped(const std::vector<Piece>& pieces, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; i++) {
    const Piece& p = pieces[i];
    for (const std::string* part : {&p.bytes, &p.after}) {
      if (part == &p.after && p.cols) out += "{resize " + std::to_string(p.cols) + "x" + std::to_string(p.rows) + "}";
      for (unsigned char c : *part) {
        if (c == 0x1b) out += "\\e";
        else if (c < 0x20) out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
        else out += char(c);
      }
    }
  }
  return out;
}

void apply(Emulator& e, const Piece& p) {
  ASSERT_TRUE(e.write(p.bytes));
  if (p.cols) e.resize(p.cols, p.rows);
  ASSERT_TRUE(e.write(p.after));
}
void apply(Reference& r, const Piece& p) {
  r.write(p.bytes);
  if (p.cols) r.resize(p.cols, p.rows);
  r.write(p.after);
}

// The differences between ours and the reference that are not listed
// departures: screen and cursor, taking the reference's half of a wide
// character cut by an edit as the blank it is in ours (departure
// "wide_cut_by_an_edit"), its narrow character two cells wide as narrow
// (departure "narrow_over_wide") and its cursor on the first half of a wide
// character at the edge as ours on the last column (departure
// "wide_at_the_edge_cursor").
std::vector<std::string> unlistedDifferences(const Emulator& ours, const Reference& ref) {
  auto cells = ourCells(ours);
  if (int(cells.size()) != ref.rows) return {"rows: ours " + std::to_string(cells.size())};
  std::vector<std::string> out;
  for (int r = 0; r < ref.rows; r++) {
    auto theirs = refRow(ref, r);
    for (CellView& x : theirs) {
      if (x.text.empty()) continue;
      int w = charWidth(x.text[0]);
      if (x.width == 1 && w == 2) x.text.clear();  // "wide_cut_by_an_edit"
      if (x.width == 2 && w == 1) x.width = 1;     // "narrow_over_wide"
    }
    auto d = rowDifferences(cells[size_t(r)], theirs, "row " + std::to_string(r));
    out.insert(out.end(), d.begin(), d.end());
  }
  CursorPos o = ours.cursor(), x = ref.cursor();
  if (x.col == ref.cols - 2 && o.col == ref.cols - 1 && refCell(ref, x.row, x.col).width == 2) x.col++;
  if (o.row != x.row || o.col != x.col)
    out.push_back("cursor: ours " + std::to_string(o.row) + "," + std::to_string(o.col) + " reference " +
                  std::to_string(x.row) + "," + std::to_string(x.col));
  return out;
}

constexpr int kStreams = 1500;
constexpr int kPieces = 120;

TEST(GeneratedDifferential, ScreensAndCursorsMatchTheReference) {
  for (uint32_t seed = 1; seed <= kStreams; seed++) {
    const int cols = 6 + int(seed * 7 % 30), rows = 3 + int(seed % 10);
    auto pieces = Generator(seed, cols, rows).stream(kPieces);
    Emulator ours(cols, rows);
    Reference ref(cols, rows);
    for (const Piece& p : pieces) {
      apply(ours, p);
      apply(ref, p);
    }
    if (unlistedDifferences(ours, ref).empty()) continue;
    // Find the piece after which the two first differ, for the message.
    Emulator o2(cols, rows);
    Reference r2(cols, rows);
    for (size_t i = 0; i < pieces.size(); i++) {
      apply(o2, pieces[i]);
      apply(r2, pieces[i]);
      auto d = unlistedDifferences(o2, r2);
      if (d.empty()) continue;
      ADD_FAILURE() << "seed " << seed << " (" << cols << "x" << rows << ") differs after piece " << i << " '"
                    << escaped(pieces, i, i + 1) << "': " << d[0] << (d.size() > 1 ? "; " + d[1] : "")
                    << "\nstream: " << escaped(pieces, 0, i + 1) << "\nours:\n"
                    << o2.screenText() << "\nreference:\n"
                    << screenText(r2);
      break;
    }
    if (HasFailure()) return;
  }
}

// The snapshot taken part way through a stream, fed to a fresh terminal of
// ours and to a fresh reference terminal: the rest of the stream lands in
// both as it does in the session. Streams whose resizes change the rows
// (which take rows back from the scrollback the snapshot carries) go to
// ours alone.
TEST(GeneratedDifferential, TheRestOfAStreamLandsAlikeAfterTheSnapshot) {
  for (uint32_t n = 1; n <= 2 * kStreams; n++) {
    const bool rowsToo = n > kStreams;
    const uint32_t seed = rowsToo ? n - kStreams : n;
    const int cols = 6 + int(seed * 7 % 30), rows = 3 + int(seed % 10);
    auto pieces = Generator(seed, cols, rows, rowsToo).stream(kPieces);
    const size_t cut = seed % pieces.size();
    Emulator ours(cols, rows);
    int c = cols, r = rows;
    for (size_t i = 0; i < cut; i++) {
      apply(ours, pieces[i]);
      if (pieces[i].cols) c = pieces[i].cols, r = pieces[i].rows;
    }
    const std::string snap = buildRepaintSnapshot(ours, "");
    Emulator fresh(c, r);
    ASSERT_TRUE(fresh.write(snap));
    Reference fromSnap(c, r);
    fromSnap.write(
        "\x1b"
        "7");  // as the stream began (departure "restore_unsaved")
    fromSnap.write(snap);
    for (size_t i = cut; i < pieces.size(); i++) {
      for (Emulator* e : {&ours, &fresh}) apply(*e, pieces[i]);
      apply(fromSnap, pieces[i]);
    }
    const std::string what = "seed " + std::to_string(seed) + (rowsToo ? " with rows resized" : "") + " cut at " +
                             std::to_string(cut) + "\nbefore: " + escaped(pieces, 0, cut) +
                             "\nafter: " + escaped(pieces, cut, pieces.size());
    EXPECT_EQ(fresh.renderScreen(), ours.renderScreen()) << what;
    EXPECT_EQ(fresh.cursor().row, ours.cursor().row) << what;
    EXPECT_EQ(fresh.cursor().col, ours.cursor().col) << what;
    EXPECT_EQ(fresh.altScreen(), ours.altScreen()) << what;
    auto d = rowsToo ? std::vector<std::string>{} : unlistedDifferences(ours, fromSnap);
    EXPECT_TRUE(d.empty()) << "reference terminal fed the snapshot: " << d[0] << "\n" << what;
    if (HasFailure()) return;
  }
}

}  // namespace
