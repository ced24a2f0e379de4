// Session output: the read loop, ingest of console chunks into the ring, the
// emulator and the subscribers, attach with resume, and control queues.
#include <algorithm>
#include <array>

#include "harness/run_text.hpp"
#include "platform/pty.hpp"
#include "session/control_frames.hpp"
#include "session/hooks.hpp"
#include "session/provider_detect.hpp"
#include "session/session.hpp"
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
    ledgerLogClose("exited");
    emitSkarvelEnd();
  }
  // Whatever is left of the console's process tree goes with it.
  console->close();
}

util::runLedgerEntry Session::ledgerEntry(const std::string& event) {
  util::runLedgerEntry e;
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
    util::runLedgerEntry e = ledgerEntry("close");
    e.Outcome = outcome;
    if (auto& count = sessionHooks().approvalCount) e.ApprovalCountWindow = count(ID);
    util::appendRunLedger(std::move(e));
  });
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
    if (auto s = weak.lock(); s && s->answering) s->pendingAnswers.append(reply);
  });
  return e;
}

void Session::emuWrite(std::string_view chunk) {
  if (!emu || chunk.empty()) return;
  if (oscf.passesWhole(chunk)) {
    (void)emu->write(chunk);
    screenRev += 1;
    return;
  }
  std::string out = oscf.Feed(chunk);
  if (out.empty()) return;
  (void)emu->write(out);
  screenRev += 1;
}

std::string Session::buildSnapshotLocked() {
  // The snapshot must show every byte the ring holds, so that it matches
  // the ring position a client resumes from.
  catchUpEmuLocked();
  if (!emu) return ring.copy();
  return term::buildRepaintSnapshot(*emu, carry);
}

std::string Session::streamSnapshotLocked() {
  std::string out = buildSnapshotLocked();
  if (emu) {
    // The emulator's unfinished sequence came before whatever the OSC
    // filter still holds back from it.
    out += emu->unfinishedSequence();
    out += oscf.held();
  }
  return out;
}

// ---------------------------------------------------------------------------
// Ring and fan-out.

void Session::appendRingLocked(std::string_view bytes) {
  if (bytes.empty()) return;
  ring.append(bytes);
  ringSeq.fetch_add(bytes.size());
}

void Session::fanOutLocked(const Chunk& chunk) {
  for (auto it = subs.begin(); it != subs.end();) {
    if ((*it)->tryPut(chunk)) {
      ++it;
      continue;
    }
    // A reader this far behind would miss this chunk and show a diverging
    // screen: end its stream after what it already holds.
    (*it)->close();
    laggedSubs.insert(*it);
    it = subs.erase(it);
  }
}

void Session::broadcastControlLocked(const std::string& frame) {
  if (!ctrl) return;
  for (const auto& q : *ctrl) q->tryPut(frame);
}

void Session::publishRepaintLocked(std::string snapshot) {
  auto chunk = std::make_shared<const std::string>(std::move(snapshot));
  appendRingLocked(*chunk);
  fanOutLocked(chunk);
  lastReprintSeq.store(ringSeq.load());
}

void Session::broadcastControlReliable(const std::string& frame) {
  std::lock_guard lk(mu);
  if (!ctrl) return;
  for (const auto& q : *ctrl) q->putDropOldest(frame);
}

// ---------------------------------------------------------------------------
// Ingest.

Session::Forwarded Session::forwardChunk(Chunk chunk) {
  std::lock_guard lk(mu);
  return forwardChunkLocked(std::move(chunk));
}

Session::Forwarded Session::forwardChunkLocked(Chunk chunk) {
  // Forward first: the clients and the ring get the bytes before the
  // emulator spends time on them.
  const std::string& data = *chunk;
  util::WallTime now = util::now();
  lastOutput = now;
  lastOutputSteady = util::steadyNow();
  captureLatencyFirstOutputLocked(now);
  bytesSinceInput += int64_t(data.size());

  if (turnState == "done" && lastInput != util::WallTime{}) setTurnStateLocked("running");

  const bool held = reprint_.active();
  if (!held) {
    appendRingLocked(data);
    fanOutLocked(chunk);
  } else {
    // The console is still repainting after a resize.
    reprint_.noteOutput(util::steadyNanos());
  }
  emuPendingBytes += data.size();
  emuPending.emplace_back(std::move(chunk), held);
  Forwarded f;
  f.scheduleParse = !parseQueued;
  parseQueued = true;
  if (emuPendingBytes >= kParseBacklogHigh) {
    readerHeld = true;
    f.hold = true;
  }
  return f;
}

void Session::ingestChunk(Chunk chunk) {
  forwardChunk(std::move(chunk));
  // Then parse, in a separate hold of mu, so an attach or a writer waiting
  // for the lock gets in between.
  std::lock_guard lk(mu);
  catchUpEmuLocked();
  parseQueued = false;
}

bool Session::catchUpEmuLocked(size_t budget) {
  size_t parsed = 0;
  while (!emuPending.empty() && parsed < budget) {
    auto [chunk, held] = std::move(emuPending.front());
    emuPending.pop_front();
    const std::string& data = *chunk;
    emuPendingBytes -= data.size();
    parsed += data.size();
    std::string capture;
    if (emu) {
      answering = true;
      // The leave sequence may start in the previous chunk: search the kept
      // tail and this chunk together.
      size_t leaveAt = std::string::npos;  // start of the sequence within `data` (clamped to 0)
      if (emu->altScreen()) {
        std::string probe = altLeaveTail;
        probe.append(data.data(), std::min(data.size(), kAltLeave.size()));
        size_t inProbe = altLeaveTail.empty() ? std::string::npos : probe.find(kAltLeave);
        if (inProbe != std::string::npos && inProbe < altLeaveTail.size()) {
          leaveAt = 0;
        } else if (size_t p = data.find(kAltLeave); p != std::string::npos) {
          leaveAt = p;
        }
      }
      if (leaveAt != std::string::npos) {
        emuWrite(std::string_view(data).substr(0, leaveAt));
        capture = term::altScreenCapture(emu.get());
        emuWrite(std::string_view(data).substr(leaveAt));
        if (!capture.empty()) emuWrite(capture);
      } else {
        emuWrite(data);
      }
      answering = false;
      // A chunk shorter than the sequence may continue the kept start of it:
      // keep what the two together may still begin.
      if (data.size() < kAltLeave.size()) {
        std::string joined = altLeaveTail + data;
        altLeaveTail = joined.substr(joined.size() - partialPrefixSuffix(joined, kAltLeave));
      } else {
        altLeaveTail = data.substr(data.size() - partialPrefixSuffix(data, kAltLeave));
      }
      gridSeq += 1;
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
    if (emu && provScanBytes < int64_t(kProviderScanBytes) && record_.provider().empty()) {
      provScanBytes += int64_t(data.size());
      if (std::string p = detectProvider(screenText()); !p.empty()) record_.setProviderIfEmpty(std::move(p));
    }
    if (emu && record_.isHermes() && watch_.takeHermesScan(data.size())) {
      if (std::string id = harness::scanHermesSessionID(screenText()); !id.empty()) watch_.setHermesSessionId(id);
    }
    util::WallTime now = util::now();
    if (emu && record_.screenNamesRuntime() && now - rtScanAt >= kRuntimeScanEvery) scanRuntimeLocked(now);

    // The full-screen program's last screen follows the chunk that left it,
    // in the ring and to the subscribers.
    if (!held && !capture.empty()) {
      auto c = std::make_shared<const std::string>(std::move(capture));
      appendRingLocked(*c);
      fanOutLocked(c);
    }
  }
  if (readerHeld && emuPendingBytes <= kParseBacklogLow) {
    readerHeld = false;
    if (readerResume) readerResume();
  }
  return !emuPending.empty();
}

void Session::broadcastSystem(std::string_view text) {
  std::lock_guard lk(mu);
  catchUpEmuLocked();
  appendRingLocked(text);
  if (emu && !text.empty()) {
    (void)emu->write(text);
    screenRev += 1;
  }
  fanOutLocked(std::make_shared<const std::string>(text));
}

// ---------------------------------------------------------------------------
// Subscribers.

AttachResult Session::AttachWithMeta(uint64_t resumeSeq, int64_t epoch, bool resume) {
  std::lock_guard lk(mu);
  catchUpEmuLocked();  // the meta (alternate screen, grid sequence) and any snapshot see all of the ring
  AttachResult r;
  const uint64_t current = ringSeq.load();
  r.meta.ptyEpoch = ptyEpoch;
  r.meta.gridSeq = gridSeq;
  r.meta.ringSeq = current;
  r.meta.provider = record_.provider();
  r.meta.altScreen = emu ? emu->altScreen() : false;
  r.meta.resumed = false;
  r.meta.fromSeq = current;

  const uint64_t ringLen = ring.size();
  const uint64_t ringStart = current >= ringLen ? current - ringLen : 0;
  bool fromRing = resume && emu && epoch == ptyEpoch && !reprint_.active() && resumeSeq <= current &&
                  resumeSeq >= ringStart && resumeSeq >= lastReprintSeq.load();
  if (fromRing) {
    r.replay = ring.tail(size_t(current - resumeSeq));
    r.meta.resumed = true;
    r.meta.fromSeq = resumeSeq;
  } else {
    r.replay = streamSnapshotLocked();
  }
  r.queue = std::make_shared<OutputQueue>(kOutputQueueChunks);
  subs.insert(r.queue);
  return r;
}

void Session::Detach(const OutputQueuePtr& q) {
  std::lock_guard lk(mu);
  if (subs.erase(q)) q->close();
  laggedSubs.erase(q);
}

bool Session::Lagged(const OutputQueuePtr& q) {
  std::lock_guard lk(mu);
  return laggedSubs.count(q) > 0;
}

std::tuple<int64_t, uint64_t, std::string, bool> Session::attachMeta() {
  std::lock_guard lk(mu);
  catchUpEmuLocked();
  return {ptyEpoch, gridSeq, record_.provider(), emu ? emu->altScreen() : false};
}

ControlQueuePtr Session::AttachCtrl() {
  auto q = std::make_shared<ControlQueue>(kControlQueueFrames);
  std::lock_guard lk(mu);
  if (!ctrl) ctrl.emplace();
  ctrl->insert(q);
  return q;
}

void Session::DetachCtrl(const ControlQueuePtr& q) {
  std::lock_guard lk(mu);
  if (ctrl && ctrl->erase(q)) q->close();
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
