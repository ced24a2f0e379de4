// Session output: the read loop, ingest of console chunks into the ring, the
// emulator and the subscribers, attach with resume, and control queues.
#include <algorithm>
#include <array>

#include "harness/run_text.hpp"
#include "platform/pty.hpp"
#include "session/control_frames.hpp"
#include "session/hooks.hpp"
#include "session/provider_detect.hpp"
#include "session/ring_sweeper.hpp"
#include "session/session.hpp"
#include "term/carry_text.hpp"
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
  bool current;
  {
    std::lock_guard lk(mu);
    current = pty == console;
  }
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
  ringSeq_.store(history.size());
  lastSnap_.scrollback = -1;
}

void SessionOutput::append(std::string_view bytes) {
  if (bytes.empty()) return;
  ring_.append(bytes);
  ringSeq_.fetch_add(bytes.size());
  if (!sweepListed_ && ring_.sealedUntried() > 0 && sweepWanted_) {
    sweepListed_ = true;
    sweepWanted_();
  }
}

SessionOutput::RingSweep SessionOutput::sweepRing(util::SteadyTime now, std::chrono::nanoseconds quiet,
                                                  size_t maxBlocks) {
  RingSweep r;
  // Output that still comes is the parse turns' to compress.
  if (ring_.sealedUntried() > 0 && now - lastOutputSteady_ >= quiet) r.compressed = ring_.compressSealed(maxBlocks);
  r.more = ring_.sealedUntried() > 0;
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

std::string SessionOutput::parse(std::string_view data) {
  std::string capture;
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
  emu_ = std::move(next);
  oscf_.reset();
  screenRev_ += 1;
  ring_.clear();
}

void SessionOutput::rebuildScreen(EmulatorPtr e) {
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
    if (over_.empty() && readerResume_) readerResume_();
  }
}

std::optional<SnapshotMark> SessionOutput::snapshotDue(bool final, std::chrono::nanoseconds unchangedEvery) const {
  const int64_t n = emu_ ? int64_t(emu_->scrollbackLen()) : -1;
  if (!(lastOutput_ > lastSnap_.at)) return std::nullopt;
  const util::WallTime started = util::now();
  if (!final && n == lastSnap_.scrollback && started - lastSnap_.at < unchangedEvery) return std::nullopt;
  return SnapshotMark{started, n};
}

OutputStats SessionOutput::stats() const {
  OutputStats st;
  st.ringSeq = ringSeq_.load();
  st.lastReprintSeq = lastReprintSeq_.load();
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

EmulatorPtr Session::makeEmulator(int c, int r) {
  EmulatorPtr e = term::newSessionEmu(c, r);
  std::weak_ptr<Session> weak = weak_from_this();
  // Runs on the thread that fed the emulator, which holds mu (every feed
  // does). Only live console output is answered; replayed history (a ring
  // fed into a new emulator) must not type stale replies into a new shell.
  e->setAnswerCallback([weak](std::string_view reply) {
    if (auto s = weak.lock(); s && s->answering) s->newAnswers.append(reply);
  });
  return e;
}

std::string Session::buildSnapshotLocked() {
  // The snapshot must show every byte the ring holds, so that it matches
  // the ring position a client resumes from.
  catchUpEmuLocked();
  return out_.repaint();
}

std::string Session::streamSnapshotLocked() {
  std::string out = buildSnapshotLocked();
  out += out_.unfinished();
  return out;
}

void Session::publishRepaintLocked(std::string snapshot) {
  out_.publish(std::make_shared<const std::string>(std::move(snapshot)));
  out_.markRepainted();
}

void Session::broadcastControlReliable(const std::string& frame) {
  std::lock_guard lk(mu);
  out_.broadcastControlReliable(frame);
}

// ---------------------------------------------------------------------------
// Ingest.

Forwarded Session::forwardChunk(Chunk chunk) {
  std::lock_guard lk(mu);
  return forwardChunkLocked(std::move(chunk));
}

Forwarded Session::forwardChunkLocked(Chunk chunk) {
  // Forward first: the clients and the ring get the bytes before the
  // emulator spends time on them.
  const size_t size = chunk->size();
  util::WallTime now = util::now();
  out_.noteOutput(now, util::steadyNow());
  captureLatencyFirstOutputLocked(now);
  if (turn_.noteOutput(size)) setTurnStateLocked("running");

  const bool held = reprint_.active();
  bool behind = false;
  if (!held) {
    behind = out_.publish(chunk);
  } else {
    // The console is still repainting after a resize.
    reprint_.noteOutput(util::steadyNanos());
  }
  Forwarded f = out_.pend(std::move(chunk), held);
  f.clientBehind = behind;
  return f;
}

void Session::ingestChunk(Chunk chunk) {
  forwardChunk(std::move(chunk));
  // Then parse, in a separate hold of mu, so an attach or a writer waiting
  // for the lock gets in between.
  std::lock_guard lk(mu);
  catchUpEmuLocked();
  out_.parseDone();
}

bool Session::catchUpEmuLocked(size_t budget) {
  size_t parsed = 0;
  while (parsed < budget) {
    auto next = out_.takePending();
    if (!next) break;
    auto [chunk, held] = std::move(*next);
    const std::string& data = *chunk;
    parsed += data.size();
    const EmulatorPtr& emu = out_.emulator();
    std::string capture;
    if (emu) {
      answering = true;
      capture = out_.parse(data);
      answering = false;
    }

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
    if (emu && out_.providerScanOpen(kProviderScanBytes) && record_.provider().empty()) {
      out_.countProviderScan(data.size());
      if (mayCompleteBanner(data)) {
        if (std::string p = detectProvider(screenText()); !p.empty()) record_.setProviderIfEmpty(std::move(p));
      }
    }
    if (emu && record_.isHermes() && watch_.takeHermesScan(data.size())) {
      if (std::string id = harness::scanHermesSessionID(screenText()); !id.empty()) watch_.setHermesSessionId(id);
    }
    util::WallTime now = util::now();
    if (emu && record_.screenNamesRuntime() && now - out_.runtimeScannedAt() >= kRuntimeScanEvery) {
      scanRuntimeLocked(now);
    }

    // The full-screen program's last screen follows the chunk that left it,
    // in the ring and to the subscribers.
    if (!held && !capture.empty()) out_.publish(std::make_shared<const std::string>(std::move(capture)));
  }
  out_.releaseReaderIfDrained();
  return out_.hasPending();
}

void Session::broadcastSystem(std::string_view text) {
  std::lock_guard lk(mu);
  catchUpEmuLocked();
  out_.append(text);
  out_.writeSystem(text);
  out_.fanOut(std::make_shared<const std::string>(text));
}

// ---------------------------------------------------------------------------
// Subscribers.

AttachResult Session::AttachWithMeta(uint64_t resumeSeq, int64_t epoch, bool resume) {
  std::lock_guard lk(mu);
  catchUpEmuLocked();  // the meta (alternate screen, grid sequence) and any snapshot see all of the ring
  AttachResult r;
  const uint64_t current = out_.seq();
  const EmulatorPtr& emu = out_.emulator();
  r.meta.ptyEpoch = ptyEpoch;
  r.meta.gridSeq = out_.gridSeq();
  r.meta.ringSeq = current;
  r.meta.provider = record_.provider();
  r.meta.altScreen = emu ? emu->altScreen() : false;
  r.meta.resumed = false;
  r.meta.fromSeq = current;

  const term::OutputRing& ring = out_.ring();
  const uint64_t ringLen = ring.size();
  const uint64_t ringStart = current >= ringLen ? current - ringLen : 0;
  bool fromRing = resume && emu && epoch == ptyEpoch && !reprint_.active() && resumeSeq <= current &&
                  resumeSeq >= ringStart && resumeSeq >= out_.reprintSeq();
  if (fromRing) {
    r.replay = ring.tail(size_t(current - resumeSeq));
    r.meta.resumed = true;
    r.meta.fromSeq = resumeSeq;
  } else {
    r.replay = streamSnapshotLocked();
  }
  r.queue = out_.subscribe();
  return r;
}

void Session::Detach(const OutputQueuePtr& q) {
  std::lock_guard lk(mu);
  out_.unsubscribe(q);
}

void Session::setKeepsUp(const OutputQueuePtr& q, std::function<bool()> keepsUp) {
  std::lock_guard lk(mu);
  out_.setKeepsUp(q, std::move(keepsUp));
}

bool Session::Lagged(const OutputQueuePtr& q) {
  std::lock_guard lk(mu);
  return out_.lagged(q);
}

std::tuple<int64_t, uint64_t, std::string, bool> Session::attachMeta() {
  std::lock_guard lk(mu);
  catchUpEmuLocked();
  const EmulatorPtr& emu = out_.emulator();
  return {ptyEpoch, out_.gridSeq(), record_.provider(), emu ? emu->altScreen() : false};
}

ControlQueuePtr Session::AttachCtrl() {
  auto q = std::make_shared<ControlQueue>(kControlQueueFrames);
  std::lock_guard lk(mu);
  out_.addControl(q);
  return q;
}

void Session::DetachCtrl(const ControlQueuePtr& q) {
  std::lock_guard lk(mu);
  out_.removeControl(q);
}

void Session::setReaderResume(std::function<void()> resume) {
  std::lock_guard lk(mu);
  out_.setReaderResume(std::move(resume));
}

// ---------------------------------------------------------------------------
// The output for callers outside the session.

void Session::startOutput(size_t ringCapacity, int c, int r) {
  EmulatorPtr e = makeEmulator(c, r);
  std::lock_guard lk(mu);
  out_.startRing(ringCapacity);
  out_.setEmulator(std::move(e));
  out_.setSweepWanted([this] { wantRingSweepLocked(); });
}

void Session::restoreOutput(std::string_view history) {
  std::lock_guard lk(mu);
  out_.restoreRing(history);
  out_.setSweepWanted([this] { wantRingSweepLocked(); });
}

void Session::wantRingSweepLocked() {
  std::shared_ptr<RingSweeper> sw = ringSweeperForTest_;
  if (!sw) {
    if (ManagerPtr m = manager.lock()) sw = m->ringSweeper();
    else sw = RingSweeper::shared();
  }
  sw->enlist(weak_from_this());
}

SessionOutput::RingSweep Session::sweepRing(util::SteadyTime now, std::chrono::nanoseconds quiet, size_t maxBlocks) {
  std::unique_lock lk(mu, std::try_to_lock);
  if (!lk.owns_lock()) return {0, true};
  return out_.sweepRing(now, quiet, maxBlocks);
}

void Session::setRingSweeperForTest(std::shared_ptr<RingSweeper> sw) {
  std::lock_guard lk(mu);
  ringSweeperForTest_ = std::move(sw);
}

std::string Session::ringText() {
  std::lock_guard lk(mu);
  return out_.ring().copy();
}

std::string Session::ringTail(size_t maxBytes) {
  std::lock_guard lk(mu);
  return out_.ring().tail(maxBytes);
}

EmulatorPtr Session::emulator() {
  std::lock_guard lk(mu);
  return out_.emulator();
}

void Session::closeStreams() {
  std::lock_guard lk(mu);
  out_.closeStreams();
}

OutputStats Session::outputStats() {
  std::lock_guard lk(mu);
  return out_.stats();
}

std::optional<SnapshotMark> Session::snapshotDue(bool final, std::chrono::nanoseconds unchangedEvery) {
  std::lock_guard lk(mu);
  if (archived || removed) return std::nullopt;
  return out_.snapshotDue(final, unchangedEvery);
}

bool Session::snapshotWritten(const SnapshotMark& m) {
  std::lock_guard lk(mu);
  out_.snapshotTaken(m);
  return removed;
}

Session::PersistView Session::persistView(const std::function<uint64_t()>& stamp) {
  PersistView v;
  std::lock_guard lk(mu);
  v.repaint = buildSnapshotLocked();
  v.stamp = stamp();
  v.record = record_.get();
  v.ptyEpoch = ptyEpoch;
  v.hermesId = watch_.hermesSessionId();
  v.closed = closed;
  return v;
}

void Session::setEmulatorForTest(EmulatorPtr e) {
  std::lock_guard lk(mu);
  out_.setEmulator(std::move(e));
}

void Session::setLastOutputForTest(util::WallTime t) {
  std::lock_guard lk(mu);
  out_.noteOutput(t, out_.lastOutputSteady());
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
