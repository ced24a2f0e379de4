// The emulator's public face: every operation takes the emulator's lock and
// works on its state (emulator_state.hpp), whose parts live in files of
// their own.
//
// Beyond a plain VT terminal: "erase display" 2 first moves the non-blank
// rows of the main screen into the scrollback and 3 also clears the
// scrollback; CSI s / CSI u save and restore the cursor while left/right
// margins are off, as xterm does.
#include "term/emulator.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "term/emulator_state.hpp"

namespace term {

// Takes no lock, so the caller must hold mu. The separator goes between rows only: 30 rows get 29
// of them.
void Emulator::Impl::appendScreen(std::string& out, bool styled, std::string_view sep) const {
  const Grid& g = grid();
  for (int r = 0; r < g.rows; r++) {
    if (styled) appendRenderedRow(out, g.row(r));
    else appendRowText(out, g.row(r));
    if (r + 1 < g.rows) out += sep;
  }
}

Emulator::Emulator(int cols, int rows, size_t scrollbackCapacity) : impl_(std::make_unique<Impl>()) {
  // Each dimension falls back on its own: 0 x 50 becomes 120 x 50.
  if (cols <= 0) cols = kDefaultCols;
  if (rows <= 0) rows = kDefaultRows;
  Impl& m = *impl_;
  m.sbCap = scrollbackCapacity;
  m.primary.keepsText = true;
  m.primary.init(cols, rows);
  m.alt.init(cols, rows);
  m.hardReset();
}

// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
Emulator::~Emulator() = default;

util::Status Emulator::write(std::string_view bytes) {
  std::string replies;
  AnswerFn fn;
  {
    std::lock_guard lk(impl_->mu);
    if (bytes.empty()) return {};
    impl_->feed(bytes.data(), bytes.size());
    if (!impl_->answers.empty()) {
      // Replies and a copy of the callback leave the locked block together, so the callback can
      // call the emulator again without waiting for a lock its own thread holds. A callback
      // replaced in the meantime may therefore still run once more. With no callback set, the
      // replies are dropped, not kept for a later one.
      replies.swap(impl_->answers);
      fn = impl_->answerFn;
    }
  }
  if (fn && !replies.empty()) fn(replies);
  return {};
}

std::string Emulator::unfinishedSequence() const {
  std::lock_guard lk(impl_->mu);
  return impl_->parser.unfinished();
}

void Emulator::resize(int cols, int rows) {
  // Unlike the constructor, a size of zero or less is ignored here and does not become the
  // default.
  if (cols <= 0 || rows <= 0) return;
  std::lock_guard lk(impl_->mu);
  if (impl_->rows() == rows && impl_->cols() == cols) return;
  impl_->resize(cols, rows);
}

int Emulator::cols() const {
  std::lock_guard lk(impl_->mu);
  return impl_->primary.cols;
}

int Emulator::rows() const {
  std::lock_guard lk(impl_->mu);
  return impl_->primary.rows;
}

bool Emulator::altScreen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->altActive;
}

CursorPos Emulator::cursor() const {
  std::lock_guard lk(impl_->mu);
  return CursorPos{impl_->cx, impl_->cy};
}

std::string Emulator::renderScreen() const {
  std::lock_guard lk(impl_->mu);
  std::string out;
  impl_->appendScreen(out, true, "\n");
  return out;
}

std::string Emulator::screenText() const {
  std::lock_guard lk(impl_->mu);
  std::string out;
  impl_->appendScreen(out, false, "\n");
  return out;
}

std::vector<Line> Emulator::screenLines() const {
  std::lock_guard lk(impl_->mu);
  const Grid& g = impl_->grid();
  std::vector<Line> out;
  out.reserve(size_t(g.rows));
  for (int r = 0; r < g.rows; r++) out.push_back(toLine(g.row(r)));
  return out;
}

size_t Emulator::scrollbackLen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sb.size();
}

void Emulator::releaseIdleMemory() {
  std::lock_guard lk(impl_->mu);
  // front() on an empty scrollback would be undefined, so null is passed then.
  impl_->sbStore.releaseIdle(impl_->sb.empty() ? nullptr : &impl_->sb.front().bytes());
}

size_t Emulator::scrollbackCapacity() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sbCap;
}

sbSnapshot Emulator::scrollbackLines() const {
  std::lock_guard lk(impl_->mu);
  sbSnapshot out;
  out.reserve(impl_->sb.size());
  for (const auto& l : impl_->sb) out.push_back(l.toLine());
  return out;
}

Line Emulator::scrollbackLine(size_t index) const {
  std::lock_guard lk(impl_->mu);
  // Checked under the same lock as the access, since the scrollback may have shrunk after the
  // caller read scrollbackLen.
  if (index >= impl_->sb.size()) return Line{};
  return impl_->sb[index].toLine();
}

std::string Emulator::renderScrollbackLine(size_t index) const {
  std::lock_guard lk(impl_->mu);
  if (index >= impl_->sb.size()) return {};
  std::string out;
  impl_->sb[index].appendRendered(out);
  return out;
}

std::string Emulator::scrollbackText() const {
  std::lock_guard lk(impl_->mu);
  std::string out;
  for (size_t i = 0; i < impl_->sb.size(); i++) {
    if (i) out += '\n';
    impl_->sb[i].appendText(out);
  }
  return out;
}

void Emulator::clearScrollback() {
  std::lock_guard lk(impl_->mu);
  impl_->clearSb();
}

void Emulator::pushScrollback(Line line) {
  std::lock_guard lk(impl_->mu);
  line.compact();
  impl_->pushSb(std::move(line));
}

sbSnapshot Emulator::holdScrollback() {
  std::lock_guard lk(impl_->mu);
  Impl& m = *impl_;
  // Starting the notes and copying the lines happen in one lock hold, so no resize can fall
  // between them and be missed. Notes from an earlier hold are discarded.
  m.holding = true;
  m.sinceHold.clear();
  m.resizePushed.clear();
  m.savedTakenBack = 0;
  sbSnapshot out;
  out.reserve(m.sb.size());
  for (const auto& l : m.sb) out.push_back(l.toLine());
  return out;
}

void Emulator::restoreHeldScrollback(const sbSnapshot& saved) {
  std::lock_guard lk(impl_->mu);
  Impl& m = *impl_;
  // Holding ends before the scrollback is rebuilt, so the clear and the pushes below run outside
  // it.
  m.holding = false;
  m.clearSb();
  // Rows a growth took back came off the newest end, so that end of the copy is left out: 100
  // saved lines with 3 taken back push the first 97. The min keeps the unsigned subtraction from
  // wrapping when more were taken back than saved.
  size_t keep = saved.size() - std::min(m.savedTakenBack, saved.size());
  for (size_t i = 0; i < keep; i++) {
    Line c = saved[i];
    c.compact();
    m.pushSb(std::move(c));
  }
  // These rows left the screen after the copy was made, so they follow it to keep the oldest-first
  // order.
  for (StoredLine& l : m.resizePushed) m.pushSb(std::move(l));
  m.resizePushed.clear();
  m.savedTakenBack = 0;
}

void Emulator::replaceScrollback(const sbSnapshot& lines) {
  std::lock_guard lk(impl_->mu);
  impl_->clearSb();
  for (const Line& l : lines) {
    Line c = l;
    c.compact();
    impl_->pushSb(std::move(c));
  }
}

void Emulator::appendRenderedScrollback(std::string& out) const {
  std::lock_guard lk(impl_->mu);
  for (const auto& l : impl_->sb) {
    l.appendRendered(out);
    out += "\x1b[0m\r\n";
  }
}

void Emulator::setAnswerCallback(AnswerFn fn) {
  std::lock_guard lk(impl_->mu);
  impl_->answerFn = std::move(fn);
}

void Emulator::appendRepaint(std::string& out) const {
  static constexpr std::string_view kEOL = "\x1b[0m\r\n";
  std::lock_guard lk(impl_->mu);
  const Impl& m = *impl_;
  // The estimate only sizes the reserve; a low one costs a reallocation, not output. A 120 x 30
  // screen with no scrollback gives 30 * 128 + 32 = 3872, and with the extra quarter 4840 bytes.
  size_t estimate = 0;
  for (const auto& l : m.sb) estimate += l.byteSize() + 8;
  estimate += size_t(m.grid().rows) * size_t(m.grid().cols + 8) + 32;
  out.reserve(out.size() + estimate + estimate / 4);
  for (const auto& l : m.sb) {
    l.appendRendered(out);
    out += kEOL;
  }
  // The last row gets no line end, because a line feed on the bottom row would scroll the client's
  // screen by one.
  m.appendScreen(out, true, kEOL);
  char buf[48];
  // The cursor is kept from 0 and addressed from 1: cy 2, cx 4 becomes "3;5H". Two ints at their
  // longest still fit the buffer, so k is the full length.
  int k = std::snprintf(buf, sizeof buf, "\x1b[0m\x1b[%d;%dH", m.cy + 1, m.cx + 1);
  out.append(buf, size_t(k));
  // Must come after the cursor address, since moving the cursor ends a pending wrap that this
  // state may need to set up.
  m.appendState(out);
}

Emulator::Modes Emulator::modes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->mode;
}

std::shared_ptr<Emulator> newSessionEmu(int cols, int rows) {
  return std::make_shared<Emulator>(cols, rows, Emulator::kScrollbackLines);
}

}  // namespace term
