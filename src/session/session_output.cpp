// Session output: the read loop, ingest of console chunks into the ring, the
// emulator and the subscribers, attach with resume, and control queues.
#include <algorithm>
#include <array>
#include <cstring>

#include "harness/run_text.hpp"
#include "platform/pty.hpp"
#include "session/control_frames.hpp"
#include "session/hooks.hpp"
#include "session/provider_detect.hpp"
#include "session/ring_sweeper.hpp"
#include "session/session.hpp"
#include "term/carry_text.hpp"
#include "term/fifo_store.hpp"
#include "term/repaint_snapshot.hpp"
#include "term/screen_capture.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace session {

namespace {
constexpr std::string_view kAltLeave = "\x1b[?1049l";
constexpr auto kRuntimeScanEvery = std::chrono::milliseconds(500);

// Longest suffix of `s` that is a proper prefix of `pat`.
size_t partialPrefixSuffix(std::string_view s, std::string_view pat) {
  size_t maxLen = std::min(s.size(), pat.size() - 1);
  for (size_t n = maxLen; n > 0; --n) {
    if (s.substr(s.size() - n) == pat.substr(0, n)) return n;
  }
  return 0;
}
}  // namespace

// ---------------------------------------------------------------------------
// Console end.

void Session::consoleEnded(PtyPtr console) {
  // The child closes its terminal a moment before its exit status can be
  // read: wait for that moment (briefly), so the status below is final.
  console->settleExit();
  platform::PtyExit ex = console->exitInfo();
  // A console the agent closed itself (removal, a stuck write, a lost
  // revival race) ended because of that close: its status says nothing about
  // the program and must not be classified as a crash.
  bool known = ex.known && !ex.closedByAgent;
  const bool current = state_.lock()->console.isCurrent(console);
  // The classification goes in before the session is archived, so whoever
  // sees it archived also sees why.
  if (current) recordExit(ex.code, known);
  if (markPTYExited(console)) {
    // The output can end while the child lives on (it let go of its
    // terminal): then it is the agent that ends it, below.
    ledgerLogClose(known ? "exited" : "closed");
    emitSkarvelEnd();
  }
  // Whatever is left of the console's process tree goes with it.
  console->close();
}

session::runLedgerEntry Session::ledgerEntry(const std::string& event) {
  session::runLedgerEntry e;
  RunInfo r = record_.get();
  e.Event = event;
  e.RunID = ID;
  e.SessionID = ID;
  e.HarnessID = std::move(r.harnessId);
  e.Model = std::move(r.model);
  e.Role = std::move(r.role);
  e.ParentRunID = std::move(r.parentRunId);
  e.TranscriptPath = std::move(r.transcriptPath);
  e.Cwd = std::move(r.workspace);
  return e;
}

void Session::ledgerLogClose(const std::string& outcome) {
  std::call_once(ledgerClose, [&] {
    session::runLedgerEntry e = ledgerEntry("close");
    e.Outcome = outcome;
    if (auto& count = sessionHooks().approvalCount) e.ApprovalCountWindow = count(ID);
    session::appendRunLedger(std::move(e));
  });
}

// ---------------------------------------------------------------------------
// The part: ring, subscribers, emulator and backlog (the session lock held).

void SessionOutput::startRing(size_t capacity) { ring_ = term::OutputRing(capacity); }

void SessionOutput::restoreRing(std::string_view history) {
  ring_ = term::OutputRing(term::ringMaxBytes());
  ring_.assign(history);
  seqs_->ring.store(history.size());
  lastSnap_.scrollback = -1;
}

void SessionOutput::append(std::string_view bytes) {
  if (bytes.empty()) return;
  ring_.append(bytes);
  seqs_->ring.fetch_add(bytes.size());
  sinceRelease_ += bytes.size();
  if (!sweepListed_ && sweepWork() && sweepWanted_) {
    sweepListed_ = true;
    sweepWanted_();
  }
}

bool SessionOutput::sweepWork() const { return ring_.sealedUntried() > 0 || sinceRelease_ >= kReleaseAfterBytes; }

SessionOutput::RingSweep SessionOutput::sweepRing(util::SteadyTime now, std::chrono::nanoseconds quiet,
                                                  size_t maxBlocks) {
  RingSweep r;
  // Output that still comes is the parse turns' to compress.
  if (now - lastOutputSteady_ >= quiet) {
    if (ring_.sealedUntried() > 0) r.compressed = ring_.compressSealed(maxBlocks);
    // All of it compressed and parsed: the pages the ring and the
    // scrollback no longer use go back. While output comes they stay, to
    // be filled again.
    if (ring_.sealedUntried() == 0 && sinceRelease_ >= kReleaseAfterBytes && pending_.empty()) {
      ring_.releaseIdleMemory();
      if (emu_) emu_->releaseIdleMemory();
      term::releaseSparePageBlocks();
      sinceRelease_ = 0;
    }
  }
  r.more = sweepWork();
  sweepListed_ = r.more;
  return r;
}

std::string SessionOutput::recent(size_t maxBytes) const {
  std::string tail = ring_.tail(maxBytes);
  if (ring_.size() > maxBytes && tail.size() > 1) {
    size_t lf = tail.find('\n');
    if (lf != std::string::npos && lf < tail.size() - 1) tail.erase(0, lf + 1);
  }
  return tail;
}

bool SessionOutput::fanOut(const Chunk& chunk) {
  bool behind = false;
  for (auto it = subs_.begin(); it != subs_.end();) {
    size_t depth = 0;
    if ((*it)->tryPut(chunk, &depth)) {
      behind = behind || depth > 1;
      ++it;
      continue;
    }
    auto over = over_.try_emplace(*it, util::steadyNow()).first;
    if (keepsUp(*it, over->second) && (*it)->putPastBound(chunk)) {
      behind = true;
      ++it;
      continue;
    }
    over_.erase(over);
    // A reader this far behind would miss this chunk and show a diverging
    // screen: end its stream after what it already holds.
    setLagged(*it);
    it = subs_.erase(it);
  }
  return behind;
}

bool SessionOutput::keepsUp(const OutputQueuePtr& q, util::SteadyTime overSince) const {
  auto k = keepsUp_.find(q);
  return k != keepsUp_.end() && util::steadyNow() - overSince < kClientHoldMax && k->second();
}

void SessionOutput::setLagged(const OutputQueuePtr& q) {
  q->close();
  laggedSubs_.insert(q);
  keepsUp_.erase(q);
}

void SessionOutput::setKeepsUp(const OutputQueuePtr& q, std::function<bool()> keepsUp) {
  if (subs_.count(q)) keepsUp_[q] = std::move(keepsUp);
}

SessionOutput::ReaderHold SessionOutput::recheckClientHold() {
  for (auto it = over_.begin(); it != over_.end();) {
    const OutputQueuePtr& q = it->first;
    if (!subs_.count(q) || q->size() <= q->capacity() / 2) {
      it = over_.erase(it);
    } else if (!keepsUp(q, it->second)) {
      setLagged(q);
      subs_.erase(q);
      it = over_.erase(it);
    } else {
      ++it;
    }
  }
  return {over_.empty() && !readerHeld_, !over_.empty()};
}

bool SessionOutput::publish(const Chunk& chunk) {
  append(*chunk);
  return fanOut(chunk);
}

OutputQueuePtr SessionOutput::subscribe() {
  auto q = std::make_shared<OutputQueue>(kOutputQueueChunks);
  subs_.insert(q);
  return q;
}

void SessionOutput::unsubscribe(const OutputQueuePtr& q) {
  if (subs_.erase(q)) q->close();
  laggedSubs_.erase(q);
  keepsUp_.erase(q);
  over_.erase(q);
}

void SessionOutput::addControl(const ControlQueuePtr& q) {
  if (!ctrl_) ctrl_.emplace();
  ctrl_->insert(q);
}

void SessionOutput::removeControl(const ControlQueuePtr& q) {
  if (ctrl_ && ctrl_->erase(q)) q->close();
}

void SessionOutput::broadcastControl(const std::string& frame) {
  if (!ctrl_) return;
  for (const auto& q : *ctrl_) q->tryPut(frame);
}

void SessionOutput::broadcastControlReliable(const std::string& frame) {
  if (!ctrl_) return;
  for (const auto& q : *ctrl_) q->putDropOldest(frame);
}

void SessionOutput::closeStreams() {
  for (const auto& q : subs_) q->close();
  subs_.clear();
  keepsUp_.clear();
  over_.clear();
  if (ctrl_) {
    for (const auto& q : *ctrl_) q->close();
    ctrl_.reset();
  }
}

void SessionOutput::feed(std::string_view chunk) {
  if (!emu_ || chunk.empty()) return;
  if (oscf_.passesWhole(chunk)) {
    (void)emu_->write(chunk);
    screenRev_ += 1;
    return;
  }
  std::string out = oscf_.Feed(chunk);
  if (out.empty()) return;
  (void)emu_->write(out);
  screenRev_ += 1;
}

void SessionOutput::answerQueries(const EmulatorPtr& e) const {
  if (!e) return;
  // Runs on the thread that feeds the emulator: a parse, under the session
  // lock like every feed. The weak hold keeps an emulator that outlives its
  // session harmless.
  e->setAnswerCallback([weak = std::weak_ptr<Replies>(replies_)](std::string_view reply) {
    if (auto r = weak.lock(); r && r->answering) r->text.append(reply);
  });
}

void SessionOutput::setEmulator(EmulatorPtr e) {
  answerQueries(e);
  emu_ = std::move(e);
}

std::string SessionOutput::parse(std::string_view data) {
  replies_->answering = true;
  struct StopAnswering {
    Replies& r;
    ~StopAnswering() { r.answering = false; }
  } stop{*replies_};
  std::string capture;
  // Output with no escape byte (an echo, plain text), and no start of the
  // sequence kept from the chunk before, can neither hold the leave nor
  // begin one: the emulator takes it as it is.
  if (altLeaveTail_.empty() && std::memchr(data.data(), '\x1b', data.size()) == nullptr) {
    feed(data);
    gridSeq_ += 1;
    return capture;
  }
  // The leave sequence may start in the previous chunk: search the kept
  // tail and this chunk together.
  size_t leaveAt = std::string::npos;  // start of the sequence within `data` (clamped to 0)
  if (emu_->altScreen()) {
    std::string probe = altLeaveTail_;
    probe.append(data.data(), std::min(data.size(), kAltLeave.size()));
    size_t inProbe = altLeaveTail_.empty() ? std::string::npos : probe.find(kAltLeave);
    if (inProbe != std::string::npos && inProbe < altLeaveTail_.size()) {
      leaveAt = 0;
    } else if (size_t p = data.find(kAltLeave); p != std::string::npos) {
      leaveAt = p;
    }
  }
  if (leaveAt != std::string::npos) {
    feed(data.substr(0, leaveAt));
    capture = term::altScreenCapture(emu_.get());
    feed(data.substr(leaveAt));
    if (!capture.empty()) feed(capture);
  } else {
    feed(data);
  }
  // A chunk shorter than the sequence may continue the kept start of it:
  // keep what the two together may still begin.
  if (data.size() < kAltLeave.size()) {
    std::string joined = altLeaveTail_;
    joined.append(data);
    altLeaveTail_ = joined.substr(joined.size() - partialPrefixSuffix(joined, kAltLeave));
  } else {
    altLeaveTail_ = std::string(data.substr(data.size() - partialPrefixSuffix(data, kAltLeave)));
  }
  gridSeq_ += 1;
  return capture;
}

void SessionOutput::writeSystem(std::string_view text) {
  if (!emu_ || text.empty()) return;
  (void)emu_->write(text);
  screenRev_ += 1;
}

std::string SessionOutput::repaint() const {
  if (!emu_) return ring_.copy();
  return term::buildRepaintSnapshot(*emu_, carry_);
}

std::string SessionOutput::unfinished() const {
  if (!emu_) return {};
  // The emulator's unfinished sequence came before whatever the OSC filter
  // still holds back from it.
  return emu_->unfinishedSequence() + oscf_.held();
}

void SessionOutput::startGeneration(EmulatorPtr next) {
  carry_ = term::appendCarryGeneration(carry_, emu_.get());
  answerQueries(next);
  emu_ = std::move(next);
  oscf_.reset();
  screenRev_ += 1;
  ring_.clear();
}

void SessionOutput::rebuildScreen(EmulatorPtr e) {
  answerQueries(e);
  emu_ = std::move(e);
  screenRev_ += 1;
  if (ring_.empty()) return;
  oscf_.reset();
  const std::string history = ring_.copy();
  // In pieces: the parser's stack use grows with the size of one feed.
  constexpr size_t kFeedPiece = 64 * 1024;
  for (size_t off = 0; off < history.size(); off += kFeedPiece) {
    feed(std::string_view(history).substr(off, kFeedPiece));
  }
}

Forwarded SessionOutput::pend(Chunk chunk, bool held) {
  pendingBytes_ += chunk->size();
  pending_.emplace_back(std::move(chunk), held);
  Forwarded f;
  f.scheduleParse = !parseQueued_;
  parseQueued_ = true;
  if (pendingBytes_ >= kParseBacklogHigh) {
    readerHeld_ = true;
    f.hold = true;
  }
  if (!over_.empty()) f.hold = f.holdForClients = true;
  return f;
}

std::optional<std::pair<Chunk, bool>> SessionOutput::takePending() {
  if (pending_.empty()) return std::nullopt;
  std::pair<Chunk, bool> next = std::move(pending_.front());
  pending_.pop_front();
  pendingBytes_ -= next.first->size();
  return next;
}

void SessionOutput::releaseReaderIfDrained() {
  if (readerHeld_ && pendingBytes_ <= kParseBacklogLow) {
    readerHeld_ = false;
    // Resumed even while a client is past its bound: a reader held for the
    // parser alone asks nobody about clients, and one whose queue went past
    // the bound since (a screen the parse published) would leave it held for
    // good. Its next hand-over holds it for that client again, and from then
    // on it asks whether the client caught up.
    if (readerResume_) readerResume_();
  }
}

std::optional<SnapshotMark> SessionOutput::snapshotDue(util::WallTime started, bool final,
                                                       std::chrono::nanoseconds unchangedEvery) const {
  const int64_t n = emu_ ? int64_t(emu_->scrollbackLen()) : -1;
  if (!(lastOutput_ > lastSnap_.at)) return std::nullopt;
  if (!final && n == lastSnap_.scrollback && started - lastSnap_.at < unchangedEvery) return std::nullopt;
  return SnapshotMark{started, n};
}

OutputStats SessionOutput::stats() const {
  OutputStats st;
  st.ringSeq = seqs_->ring.load();
  st.lastReprintSeq = seqs_->reprint.load();
  st.ringBytes = ring_.size();
  st.ringSealedPlain = ring_.sealedUntried();
  st.ringHeldBytes = ring_.heldBytes();
  st.unparsedBytes = pendingBytes_;
  st.gridSeq = gridSeq_;
  st.screenRev = screenRev_;
  st.subscribers = subs_.size();
  st.lagged = laggedSubs_.size();
  st.lastOutput = lastOutput_;
  return st;
}

// ---------------------------------------------------------------------------
// Emulator.

// The output installs the emulator's reply callback (SessionOutput::parse).
EmulatorPtr Session::makeEmulator(int c, int r) { return term::newSessionEmu(c, r); }

std::string Session::buildSnapshot(const StateLock& st) {
  // The snapshot must show every byte the ring holds, so that it matches
  // the ring position a client resumes from.
  catchUpEmu(st);
  return st->out.repaint();
}

std::string Session::streamSnapshot(const StateLock& st) {
  std::string out = buildSnapshot(st);
  out += st->out.unfinished();
  return out;
}

void Session::publishRepaint(const StateLock& st, std::string snapshot) {
  st->out.publish(std::make_shared<const std::string>(std::move(snapshot)));
  st->out.markRepainted();
}

void Session::broadcastControlReliable(const std::string& frame) { state_.lock()->out.broadcastControlReliable(frame); }

// ---------------------------------------------------------------------------
// Ingest.

Forwarded Session::forwardChunk(Chunk chunk) { return forwardChunk(state_.lock(), std::move(chunk)); }

Forwarded Session::forwardChunk(const StateLock& st, Chunk chunk) {
  // Forward first: the clients and the ring get the bytes before the
  // emulator spends time on them.
  const size_t size = chunk->size();
  util::WallTime now = wallNow();
  st->out.noteOutput(now, util::steadyNow());
  captureLatencyFirstOutput(st, now);
  if (st->turn.noteOutput(size)) setTurnState(st, "running");

  const bool held = reprint_.active();
  bool behind = false;
  if (!held) {
    behind = st->out.publish(chunk);
  } else {
    // The console is still repainting after a resize.
    reprint_.noteOutput(util::steadyNanos());
  }
  Forwarded f = st->out.pend(std::move(chunk), held);
  f.clientBehind = behind;
  return f;
}

void Session::ingestChunk(Chunk chunk) {
  forwardChunk(std::move(chunk));
  // Then parse, in a separate hold of the lock, so an attach or a writer
  // waiting for it gets in between.
  auto st = state_.lock();
  catchUpEmu(st);
  st->out.parseDone();
}

bool Session::catchUpEmu(const StateLock& st, size_t budget) {
  if (seams_.parsing) seams_.parsing();
  SessionOutput& out = st->out;
  size_t parsed = 0;
  while (parsed < budget) {
    auto next = out.takePending();
    if (!next) break;
    auto [chunk, held] = std::move(*next);
    const std::string& data = *chunk;
    parsed += data.size();
    const EmulatorPtr& emu = out.emulator();
    std::string capture;
    if (emu) capture = out.parse(data);

    // Provider banner and Hermes conversation id: only the first 32 KiB of
    // output are scanned for each.
    std::string screen;
    bool haveScreen = false;
    auto screenText = [&]() -> const std::string& {
      if (!haveScreen) {
        screen = emu->screenText();
        haveScreen = true;
      }
      return screen;
    };
    if (emu && out.providerScanOpen(kProviderScanBytes) && !record_.providerKnown()) {
      out.countProviderScan(data.size());
      if (mayCompleteBanner(data)) {
        if (std::string p = detectProvider(screenText()); !p.empty()) record_.setProviderIfEmpty(std::move(p));
      }
    }
    if (emu && record_.isHermes() && watch_.takeHermesScan(data.size())) {
      if (std::string id = harness::scanHermesSessionID(screenText()); !id.empty()) watch_.setHermesSessionId(id);
    }
    if (emu && record_.screenNamesRuntime()) {
      if (util::WallTime now = wallNow(); now - out.runtimeScannedAt() >= kRuntimeScanEvery) scanRuntime(st, now);
    }

    // The full-screen program's last screen follows the chunk that left it,
    // in the ring and to the subscribers.
    if (!held && !capture.empty()) out.publish(std::make_shared<const std::string>(std::move(capture)));
  }
  out.releaseReaderIfDrained();
  return out.hasPending();
}

void Session::broadcastSystem(std::string_view text) {
  auto st = state_.lock();
  catchUpEmu(st);
  st->out.append(text);
  st->out.writeSystem(text);
  st->out.fanOut(std::make_shared<const std::string>(text));
}

// ---------------------------------------------------------------------------
// Subscribers.

AttachResult Session::AttachWithMeta(uint64_t resumeSeq, int64_t epoch, bool resume) {
  auto st = state_.lock();
  catchUpEmu(st);  // the meta (alternate screen, grid sequence) and any snapshot see all of the ring
  const SessionOutput& out = st->out;
  AttachResult r;
  const uint64_t current = out.seq();
  const EmulatorPtr& emu = out.emulator();
  const int64_t ptyEpoch = st->console.epoch();
  r.meta.ptyEpoch = ptyEpoch;
  r.meta.gridSeq = out.gridSeq();
  r.meta.ringSeq = current;
  r.meta.provider = record_.provider();
  r.meta.altScreen = emu ? emu->altScreen() : false;
  r.meta.resumed = false;
  r.meta.fromSeq = current;

  const term::OutputRing& ring = out.ring();
  const uint64_t ringLen = ring.size();
  const uint64_t ringStart = current >= ringLen ? current - ringLen : 0;
  bool fromRing = resume && emu && epoch == ptyEpoch && !reprint_.active() && resumeSeq <= current &&
                  resumeSeq >= ringStart && resumeSeq >= out.reprintSeq();
  if (fromRing) {
    r.replay = ring.tail(size_t(current - resumeSeq));
    r.meta.resumed = true;
    r.meta.fromSeq = resumeSeq;
  } else {
    r.replay = streamSnapshot(st);
  }
  r.queue = st->out.subscribe();
  return r;
}

void Session::Detach(const OutputQueuePtr& q) { state_.lock()->out.unsubscribe(q); }

void Session::setKeepsUp(const OutputQueuePtr& q, std::function<bool()> keepsUp) {
  state_.lock()->out.setKeepsUp(q, std::move(keepsUp));
}

bool Session::Lagged(const OutputQueuePtr& q) { return state_.lock()->out.lagged(q); }

std::tuple<int64_t, uint64_t, std::string, bool> Session::attachMeta() {
  auto st = state_.lock();
  catchUpEmu(st);
  const EmulatorPtr& emu = st->out.emulator();
  return {st->console.epoch(), st->out.gridSeq(), record_.provider(), emu ? emu->altScreen() : false};
}

ControlQueuePtr Session::AttachCtrl() {
  auto q = std::make_shared<ControlQueue>(kControlQueueFrames);
  state_.lock()->out.addControl(q);
  return q;
}

void Session::DetachCtrl(const ControlQueuePtr& q) { state_.lock()->out.removeControl(q); }

void Session::setReaderResume(std::function<void()> resume) { state_.lock()->out.setReaderResume(std::move(resume)); }

std::optional<Session::HandOver> Session::tryHandOver(std::string& chunk, size_t parseUpTo) {
  auto st = state_.tryLock();
  if (!st) {
    if (seams_.handOverRefused) seams_.handOverRefused();
    return std::nullopt;
  }
  // Built where it is returned: an echo's hand-over moves nothing.
  std::optional<HandOver> r(std::in_place);
  HandOver& h = *r;
  h.fw = forwardChunk(*st, std::make_shared<const std::string>(std::move(chunk)));
  chunk.clear();
  if (parseUpTo > 0 && !h.fw.hold && (*st)->out.pendingBytes() <= parseUpTo)
    h.parse.emplace(parseLocked(*st, parseUpTo));
  h.unparsed = (*st)->out.pendingBytes();
  return r;
}

std::optional<SessionOutput::ReaderHold> Session::tryRecheckClientHold() {
  auto st = state_.tryLock();
  if (!st) return std::nullopt;
  return (*st)->out.recheckClientHold();
}

std::optional<Session::ParseTurn> Session::parseTurn(size_t budget, bool tryOnly) {
  std::optional<StateLock> st = tryOnly ? state_.tryLock() : state_.lock();
  if (!st) return std::nullopt;
  return parseLocked(*st, budget);
}

Session::ParseTurn Session::parseLocked(const StateLock& st, size_t budget) {
  SessionOutput& out = st->out;
  ParseTurn t;
  t.parsed = out.pendingBytes();
  t.more = catchUpEmu(st, budget);
  t.parsed -= out.pendingBytes();
  if (!t.more) out.parseDone();
  out.compressRing(kRingBlocksPerTurn);
  t.replies = out.takeReplies();
  return t;
}

// ---------------------------------------------------------------------------
// The output for callers outside the session.

void Session::startOutput(size_t ringCapacity, int c, int r) {
  EmulatorPtr e = makeEmulator(c, r);
  auto st = state_.lock();
  st->out.startRing(ringCapacity);
  st->out.setEmulator(std::move(e));
  st->out.setSweepWanted([this] { wantRingSweep(); });
}

void Session::restoreOutput(std::string_view history) {
  auto st = state_.lock();
  st->out.restoreRing(history);
  st->out.setSweepWanted([this] { wantRingSweep(); });
}

void Session::wantRingSweep() {
  std::shared_ptr<RingSweeper> sw = ringSweeper_;
  if (!sw) {
    if (ManagerPtr m = manager.lock()) sw = m->ringSweeper();
    else sw = RingSweeper::shared();
  }
  sw->enlist(weak_from_this());
}

SessionOutput::RingSweep Session::sweepRing(util::SteadyTime now, std::chrono::nanoseconds quiet, size_t maxBlocks) {
  auto st = state_.tryLock();
  if (!st) return {0, true};
  return (*st)->out.sweepRing(now, quiet, maxBlocks);
}

std::string Session::ringText() { return state_.lock()->out.ring().copy(); }

std::string Session::ringTail(size_t maxBytes) { return state_.lock()->out.ring().tail(maxBytes); }

EmulatorPtr Session::emulator() { return state_.lock()->out.emulator(); }

void Session::closeStreams() { state_.lock()->out.closeStreams(); }

OutputStats Session::outputStats() { return state_.lock()->out.stats(); }

std::optional<SnapshotMark> Session::snapshotDue(bool final, std::chrono::nanoseconds unchangedEvery) {
  auto st = state_.lock();
  if (st->console.archived() || st->console.removed()) return std::nullopt;
  return st->out.snapshotDue(wallNow(), final, unchangedEvery);
}

bool Session::snapshotWritten(const SnapshotMark& m) {
  auto st = state_.lock();
  st->out.snapshotTaken(m);
  return st->console.removed();
}

Session::PersistView Session::persistView(const std::function<uint64_t()>& stamp) {
  PersistView v;
  auto st = state_.lock();
  v.repaint = buildSnapshot(st);
  v.stamp = stamp();
  v.record = record_.get();
  v.ptyEpoch = st->console.epoch();
  v.hermesId = watch_.hermesSessionId();
  v.closed = st->console.closed();
  return v;
}

// ---------------------------------------------------------------------------
// Attach request parameters.

namespace {
std::optional<uint64_t> parseU64(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}
}  // namespace

std::pair<int16_t, int16_t> wsGridFromQuery(std::string_view cols, std::string_view rows) {
  auto c = util::parseInt(cols);
  auto r = util::parseInt(rows);
  if (!c || !r || !gridInBounds(*c, *r)) return {0, 0};
  return {int16_t(*c), int16_t(*r)};
}

ResumeQuery wsResumeFromQuery(std::string_view resumeSeq, std::string_view resumeEpoch) {
  auto seq = parseU64(resumeSeq);
  auto ep = util::parseInt(resumeEpoch);
  if (!seq || !ep || *ep < 0) return {};
  return {*seq, *ep, true};
}

}  // namespace session
