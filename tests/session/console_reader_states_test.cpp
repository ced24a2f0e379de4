// The console reader's transition function on its own: a table of the
// transitions that carry its behaviour, and the rules that must hold for
// every state and event whatever the facts that come with it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "session/console_reader_states.hpp"

using namespace session::reader;

namespace {

// A console being read on its own loop, a read in flight, its exit watched.
Machine reading() {
  Machine m;
  // The place is left at the default of Machine; rows about the bulk loop set it themselves.
  m.hasBulk = m.hasExitFd = true;
  m.state = State::Reading;
  m.inFlight = true;
  // Both watches count as armed, so a step has no reason to ask for them again. The arrival rows
  // clear them, because a move lets go of the watches on the loop left.
  m.wakeArmed = m.exitArmed = true;
  return m;
}

// The default argument is built anew at each call and taken by value, so a row's changes cannot
// leak into another. A row states just what differs from reading(), or assigns a whole new Machine
// as the start rows do.
Machine with(std::function<void(Machine&)> f, Machine m = reading()) {
  f(m);
  return m;
}

Input ev(Event e, std::function<void(Input&)> f = {}) {
  Input in;
  in.event = e;
  // Calling an empty std::function would throw, so an event without facts skips the call and keeps
  // the defaults of Input.
  if (f) f(in);
  return in;
}

Actions acts(std::function<void(Actions&)> f = {}) {
  Actions a;
  if (f) f(a);
  return a;
}

// The table compares actions through this text, so an action missing here would go unnoticed in
// it. A new field of Actions needs a line below; the fixed order makes equal sets give equal
// strings.
std::string describe(const Actions& a) {
  std::string s;
  auto add = [&](bool on, const char* n) {
    if (on) s += std::string(s.empty() ? "" : " ") + n;
  };
  add(a.end, "end");
  add(a.moveTo == Place::Bulk, "moveTo(bulk)");
  add(a.moveTo == Place::Home, "moveTo(home)");
  add(a.bind, "bind");
  add(a.watchWake, "watchWake");
  add(a.watchExit, "watchExit");
  add(a.timer == Timer::Linger, "timer(linger)");
  add(a.timer == Timer::ExitPoll, "timer(poll)");
  add(a.parseHere, "parseHere");
  add(a.queueParse, "queueParse");
  add(a.armParse, "armParse");
  add(a.read, "read");
  add(a.armJoin, "armJoin");
  add(a.retrySoon, "retrySoon");
  add(a.retryLater, "retryLater");
  add(a.armRecheck, "armRecheck");
  add(a.drain, "drain");
  add(a.forward, "forward");
  add(a.checkClients, "checkClients");
  return "{" + s + "}";
}

}  // namespace

TEST(ReaderStates, Transitions) {
  // Each row is one step from a machine of its own. A name that starts with dots continues the
  // previous name, not the previous row's state.
  struct Row {
    const char* what;
    Machine from;
    Input in;
    State to;
    Actions want;
  } rows[] = {
      // The start.
      {"start: watches, then a read", with([](Machine& m) { m = Machine{.hasBulk = true, .hasExitFd = true}; }),
       ev(Event::Start), State::Reading, acts([](Actions& a) { a.watchWake = a.watchExit = a.read = true; })},
      {"start without an exit descriptor: the exit is polled", with([](Machine& m) { m = Machine{.hasBulk = true}; }),
       ev(Event::Start), State::Reading, acts([](Actions& a) {
         // With no descriptor to watch, the poll timer takes the place of watchExit.
         a.watchWake = a.read = true;
         a.timer = Timer::ExitPoll;
       })},
      {"start after the child ended: the quiet spell begins", with([](Machine& m) { m = Machine{.hasExitFd = true}; }),
       ev(Event::Start, [](Input& i) { i.childEnded = true; }), State::Reading, acts([](Actions& a) {
         // The exit is still watched although the child is known to have ended; the linger timer
         // runs beside it.
         a.watchWake = a.watchExit = a.read = true;
         a.timer = Timer::Linger;
       })},
      // Reads.
      {"an echo goes out at once", reading(), ev(Event::ReadData, [](Input& i) { i.bytes = 100; }), State::Reading,
       acts([](Actions& a) { a.forward = true; })},
      {"a large read starts a join", reading(), ev(Event::ReadData, [](Input& i) { i.bytes = kJoinFrom; }),
       State::Reading, acts([](Actions& a) { a.read = a.armJoin = true; })},
      {"a small read while a client is behind joins too", with([](Machine& m) { m.clientBehind = true; }),
       ev(Event::ReadData, [](Input& i) { i.bytes = 10; }), State::Reading,
       acts([](Actions& a) { a.read = a.armJoin = true; })},
      {"a join at its size goes out", with([](Machine& m) {
         m.joinOpen = true;
         // 100 bytes short, and the read brings exactly 100, so a join that reaches kJoinBytes
         // goes out at once. No read is asked for yet: that follows when Handed reports back.
         m.unsent = kJoinBytes - 100;
       }),
       ev(Event::ReadData, [](Input& i) { i.bytes = 100; }), State::Reading,
       acts([](Actions& a) { a.forward = true; })},
      {"a join goes on without a second timer", with([](Machine& m) { m.joinOpen = true; }),
       ev(Event::ReadData, [](Input& i) { i.bytes = 10; }), State::Reading, acts([](Actions& a) { a.read = true; })},
      {"a flood on the bulk loop reads on within the turn", with([](Machine& m) { m.place = Place::Bulk; }),
       ev(Event::ReadData, [](Input& i) { i.bytes = kJoinFrom; }), State::Reading,
       acts([](Actions& a) { a.drain = true; })},
      {"what the run found joins", with([](Machine& m) {
         m.place = Place::Bulk;
         m.flooding = true;
         // The drain that led here was asked for without a new read, so none is in flight when its
         // result comes in.
         m.inFlight = false;
         m.unsent = 5000;
       }),
       ev(Event::Drained, [](Input& i) { i.bytes = kJoinBytes; }), State::Reading,
       acts([](Actions& a) { a.forward = true; })},
      {"a flood's rate moves it to the bulk loop", reading(),
       ev(Event::ReadData,
          [](Input& i) {
            // 100 bytes would go out at once as an echo, but the move wins. They stay unsent and
            // are handed over on arrival.
            i.bytes = 100;
            i.move = Place::Bulk;
          }),
       State::Moving, acts([](Actions& a) { a.moveTo = Place::Bulk; })},
      {"no bulk loop: no move", with([](Machine& m) { m.hasBulk = false; }),
       ev(Event::ReadData,
          [](Input& i) {
            // The same facts as in the row above, so the absent bulk loop alone turns the move
            // back into a plain echo.
            i.bytes = 100;
            i.move = Place::Bulk;
          }),
       State::Reading, acts([](Actions& a) { a.forward = true; })},
      {"a calm rate moves it home", with([](Machine& m) { m.place = Place::Bulk; }),
       ev(Event::ReadData,
          [](Input& i) {
            // Leaving the bulk loop works like going to it: the 100 bytes are not forwarded before
            // the reader has arrived.
            i.bytes = 100;
            i.move = Place::Home;
          }),
       State::Moving, acts([](Actions& a) { a.moveTo = Place::Home; })},
      {"output after the child's end restarts the quiet spell", with([](Machine& m) { m.childGone = true; }),
       ev(Event::ReadData, [](Input& i) { i.bytes = 100; }), State::Reading, acts([](Actions& a) {
         // The timer is set afresh along with the hand-over; the one armed before then carries an
         // old generation and is ignored when it fires.
         a.timer = Timer::Linger;
         a.forward = true;
       })},
      {"nothing to take: the next read waits", reading(), ev(Event::ReadAgain), State::Reading,
       acts([](Actions& a) { a.read = true; })},
      {"the output's end ends the console", reading(), ev(Event::ReadEnd), State::Ended,
       acts([](Actions& a) { a.end = true; })},
      {"a hang-up while held ends it too", with([](Machine& m) { m.state = State::Held; }), ev(Event::ReadEnd),
       State::Ended, acts([](Actions& a) { a.end = true; })},
      // Hand-overs.
      {"a taken lock: tried again soon, and the reads go on", with([](Machine& m) {
         m.inFlight = false;
         // Well under kUnsentMax, so reading may go on while the output waits for the lock.
         m.unsent = 1000;
       }),
       ev(Event::LockBusy), State::Reading, acts([](Actions& a) { a.retrySoon = a.read = true; })},
      {"... then every millisecond", with([](Machine& m) {
         m.inFlight = false;
         m.unsent = 1000;
         // The quick retries are used up, so the next try goes to a timer; going on with quick
         // ones would keep the loop spinning while the lock is held.
         m.retries = kQuickRetries;
       }),
       ev(Event::LockBusy), State::Reading, acts([](Actions& a) { a.retryLater = a.read = true; })},
      {"... and at the bound the reads stop", with([](Machine& m) {
         m.inFlight = false;
         // The bound is inclusive: at exactly kUnsentMax the reads stop. Retries go on, since a
         // hand-over is what gets a full reader reading again.
         m.unsent = kUnsentMax;
       }),
       ev(Event::LockBusy), State::Full, acts([](Actions& a) { a.retrySoon = true; })},
      {"the hand-over of a full reader restarts the reads", with([](Machine& m) {
         m.state = State::Full;
         m.inFlight = false;
         m.unsent = kUnsentMax;
         // The hand-over came through with a retry still pending, which must not keep the reads
         // from starting again.
         m.retryArmed = true;
       }),
       ev(Event::Handed), State::Reading, acts([](Actions& a) { a.read = true; })},
      {"an echo's parse here", with([](Machine& m) { m.inFlight = false; }),
       ev(Event::Handed,
          [](Input& i) {
            i.scheduleParse = true;
            // Few enough bytes to parse on the spot, which spares an echo the trip to another
            // loop.
            i.unparsed = 100;
          }),
       State::Reading, acts([](Actions& a) { a.parseHere = a.read = true; })},
      {"an echo the hand-over parsed too: nothing more to parse", with([](Machine& m) { m.inFlight = false; }),
       ev(Event::Handed,
          [](Input& i) {
            i.scheduleParse = true;
            // The host has parsed the bytes during the hand-over, so scheduleParse alone must not
            // lead to a second parse.
            i.parsed = true;
          }),
       State::Reading, acts([](Actions& a) { a.read = true; })},
      {"a backlog past an echo's: the parsing loop", with([](Machine& m) { m.inFlight = false; }),
       ev(Event::Handed,
          [](Input& i) {
            i.scheduleParse = true;
            // One byte over the limit, so exactly kParseHereBytes would still be parsed here.
            i.unparsed = kParseHereBytes + 1;
          }),
       State::Reading, acts([](Actions& a) { a.queueParse = a.read = true; })},
      {"on the bulk loop: the parsing loop", with([](Machine& m) {
         m.inFlight = false;
         m.place = Place::Bulk;
       }),
       ev(Event::Handed,
          [](Input& i) {
            i.scheduleParse = true;
            // Ten bytes are far below the echo limit; it is the place that sends this parse to the
            // queue.
            i.unparsed = 10;
          }),
       State::Reading, acts([](Actions& a) { a.queueParse = a.read = true; })},
      {"a flood's parse waits for a batch", with([](Machine& m) { m.flooding = true; }),
       ev(Event::Handed,
          [](Input& i) {
            i.scheduleParse = true;
            // Under kParseBatchBytes the parse gets a timer so that more output can join it. No
            // read is asked for, because the one from reading() is still in flight.
            i.unparsed = 1000;
          }),
       State::Reading, acts([](Actions& a) { a.armParse = true; })},
      {"... or goes at a batch's size", with([](Machine& m) { m.flooding = true; }),
       ev(Event::Handed,
          [](Input& i) {
            i.scheduleParse = true;
            // Reaching the batch size exactly is enough to queue the parse without the timer.
            i.unparsed = kParseBatchBytes;
          }),
       State::Reading, acts([](Actions& a) { a.queueParse = true; })},
      {"back-pressure: a full backlog holds the reads", with([](Machine& m) { m.inFlight = false; }),
       ev(Event::Handed,
          [](Input& i) {
            // The parse must still be queued although the reads stop: its drain is what sends the
            // Resume, and without it the reader would stay held.
            i.hold = i.scheduleParse = true;
            i.unparsed = 1 << 20;
          }),
       State::Held, acts([](Actions& a) { a.queueParse = true; })},
      {"a hold for clients asks after them", with([](Machine& m) { m.inFlight = false; }),
       ev(Event::Handed, [](Input& i) { i.hold = i.holdForClients = true; }), State::Held,
       acts([](Actions& a) { a.armRecheck = true; })},
      {"a hand-over while held does not resume", with([](Machine& m) {
         // Output kept back earlier can still be handed over during a hold. That this hand-over
         // asks for no hold does not lift the earlier one; a Resume or a client check does.
         m.state = State::Held;
         m.inFlight = false;
       }),
       ev(Event::Handed), State::Held, Actions{}},
      {"a join's timer hands over", with([](Machine& m) {
         m.joinOpen = true;
         // The generation matches the event's, so this timer belongs to the open join.
         m.joinGen = 3;
         m.unsent = 10;
       }),
       ev(Event::JoinDue, [](Input& i) { i.gen = 3; }), State::Reading, acts([](Actions& a) { a.forward = true; })},
      {"a join's timer from an earlier join does nothing", with([](Machine& m) {
         // A timer of generation 3 arrives when the machine is at 4. It must not send the 10
         // waiting bytes, or a later join would be cut short by an earlier one's wait.
         m.joinGen = 4;
         m.unsent = 10;
       }),
       ev(Event::JoinDue, [](Input& i) { i.gen = 3; }), State::Reading, Actions{}},
      {"a retry hands over", with([](Machine& m) {
         m.retryArmed = true;
         m.unsent = 10;
       }),
       ev(Event::RetryDue), State::Reading, acts([](Actions& a) { a.forward = true; })},
      // Resumes.
      {"the parser's drain resumes", with([](Machine& m) {
         // With no read in flight the resume has to start one; were one still in flight, a second
         // must not be added.
         m.state = State::Held;
         m.inFlight = false;
       }),
       ev(Event::Resume), State::Reading, acts([](Actions& a) { a.read = true; })},
      {"a resume that is not needed does nothing", reading(), ev(Event::Resume), State::Reading, Actions{}},
      {"a resume between loops is kept for the arrival", with([](Machine& m) {
         m.state = State::Moving;
         // parked is the state taken up on arrival. A read now would have no watch to run on, so
         // the step asks for nothing and stays Moving.
         m.parked = State::Held;
         m.inFlight = false;
       }),
       ev(Event::Resume), State::Moving, Actions{}},
      {"held for clients: time to ask", with([](Machine& m) {
         // The check reports back as ClientsBusy or ClientsChecked, and the rows below take up
         // each answer.
         m.state = State::Held;
         m.recheckArmed = true;
       }),
       ev(Event::RecheckDue), State::Held, acts([](Actions& a) { a.checkClients = true; })},
      {"... the lock taken: ask later", with([](Machine& m) { m.state = State::Held; }), ev(Event::ClientsBusy),
       State::Held, acts([](Actions& a) { a.armRecheck = true; })},
      {"... still behind: ask again", with([](Machine& m) { m.state = State::Held; }),
       ev(Event::ClientsChecked, [](Input& i) { i.forClients = true; }), State::Held,
       acts([](Actions& a) { a.armRecheck = true; })},
      {"... caught up: read", with([](Machine& m) {
         // Reading starts again on mayGoOn; an answer without it leaves the reader held.
         m.state = State::Held;
         m.inFlight = false;
       }),
       ev(Event::ClientsChecked, [](Input& i) { i.mayGoOn = true; }), State::Reading,
       acts([](Actions& a) { a.read = true; })},
      {"... the hold now the parser's: wait for its drain", with([](Machine& m) { m.state = State::Held; }),
       ev(Event::ClientsChecked), State::Held, Actions{}},
      // Arrivals.
      {"arrival with output to hand over", with([](Machine& m) {
         m.state = State::Moving;
         // The old loop's watches are gone, so the arrival must arm them again on the new one,
         // after bind.
         m.inFlight = m.wakeArmed = m.exitArmed = false;
         // Output that waited through the move goes out first, and the read follows once it is
         // handed over.
         m.unsent = 100;
       }),
       ev(Event::Arrived), State::Reading,
       acts([](Actions& a) { a.bind = a.watchWake = a.watchExit = a.forward = true; })},
      {"arrival while held: no read", with([](Machine& m) {
         m.state = State::Moving;
         // The hold outlives the move: the watches come back, but no read is started.
         m.parked = State::Held;
         m.inFlight = m.wakeArmed = m.exitArmed = false;
       }),
       ev(Event::Arrived), State::Held, acts([](Actions& a) { a.bind = a.watchWake = a.watchExit = true; })},
      {"arrival after the child's end: the quiet spell, a due parse", with([](Machine& m) {
         m.state = State::Moving;
         m.inFlight = m.wakeArmed = m.exitArmed = false;
         // The parse timer was left behind with the old loop, so a parse still owed is queued at
         // once instead of being timed again.
         m.childGone = m.parseDue = true;
       }),
       ev(Event::Arrived), State::Reading, acts([](Actions& a) {
         // watchExit is absent because the child is already known to be gone; the linger timer is
         // what remains to wait for.
         a.bind = a.watchWake = a.queueParse = a.read = true;
         a.timer = Timer::Linger;
       })},
      // The exit and the end.
      {"an exit readiness the child's status does not bear out: watched again",
       with([](Machine& m) { m.exitArmed = true; }), ev(Event::ExitReady), State::Reading,
       acts([](Actions& a) { a.watchExit = true; })},
      {"the child's exit: the quiet spell", reading(), ev(Event::ExitReady, [](Input& i) { i.confirmed = true; }),
       State::Reading, acts([](Actions& a) { a.timer = Timer::Linger; })},
      {"a failed exit wait: polled", reading(), ev(Event::ExitReady, [](Input& i) { i.ok = false; }), State::Reading,
       acts([](Actions& a) { a.timer = Timer::ExitPoll; })},
      {"close(): the end", reading(), ev(Event::WakeReady, [](Input& i) { i.closed = true; }), State::Ended,
       acts([](Actions& a) { a.end = true; })},
      {"a wake-up without close(): watched again", reading(), ev(Event::WakeReady), State::Reading,
       acts([](Actions& a) { a.watchWake = true; })},
      {"a quiet spell ends the console", with([](Machine& m) {
         m.childGone = true;
         m.timer = Timer::Linger;
         // Matches the event's generation, so this is the timer now in force and the quiet spell
         // is over.
         m.timerGen = 7;
       }),
       ev(Event::TimerDue, [](Input& i) { i.gen = 7; }), State::Ended, acts([](Actions& a) { a.end = true; })},
      {"... but not while held for the parser", with([](Machine& m) {
         // Output may still be waiting behind the hold, so the spell is started over and the end
         // put off; ending here could cut that output off.
         m.state = State::Held;
         m.childGone = true;
         m.timer = Timer::Linger;
         m.timerGen = 7;
       }),
       ev(Event::TimerDue, [](Input& i) { i.gen = 7; }), State::Held,
       acts([](Actions& a) { a.timer = Timer::Linger; })},
      {"a timer re-armed since does nothing", with([](Machine& m) {
         m.timer = Timer::Linger;
         // The event carries 7, so it comes from a timer replaced since. Acting on it would end a
         // quiet spell too early.
         m.timerGen = 8;
       }),
       ev(Event::TimerDue, [](Input& i) { i.gen = 7; }), State::Reading, Actions{}},
      {"a poll that finds the child gone", with([](Machine& m) {
         // Neither side sets a generation, so the defaults of Input and Machine must match for
         // this timer to count.
         m.hasExitFd = m.exitArmed = false;
         m.timer = Timer::ExitPoll;
       }),
       ev(Event::TimerDue, [](Input& i) { i.confirmed = true; }), State::Reading,
       acts([](Actions& a) { a.timer = Timer::Linger; })},
      {"a poll that finds it alive polls again", with([](Machine& m) {
         m.hasExitFd = m.exitArmed = false;
         // Each poll has to ask for the next one; without the re-arm the child's exit would be
         // missed after the first.
         m.timer = Timer::ExitPoll;
       }),
       ev(Event::TimerDue), State::Reading, acts([](Actions& a) { a.timer = Timer::ExitPoll; })},
      {"a poll after close()", with([](Machine& m) {
         m.hasExitFd = m.exitArmed = false;
         m.timer = Timer::ExitPoll;
       }),
       ev(Event::TimerDue, [](Input& i) { i.closed = true; }), State::Ended, acts([](Actions& a) { a.end = true; })},
      {"a due parse after the end still runs", with([](Machine& m) {
         m.state = State::Ended;
         // Output handed over before the end is still unparsed, and its parse must not be lost
         // with the console.
         m.parseDue = m.parseTimerArmed = true;
       }),
       ev(Event::ParseDue), State::Ended, acts([](Actions& a) { a.queueParse = true; })},
  };
  for (const auto& r : rows) {
    const Step s = step(r.from, r.in);
    // Of the next machine the table checks just the state. Counters, generations and the parked
    // state show up through other rows or the rules below.
    EXPECT_EQ(name(s.next.state), std::string(name(r.to))) << r.what;
    EXPECT_EQ(describe(s.actions), describe(r.want)) << r.what;
  }
}

// Rules for every state and event, over machines and facts of every kind.
TEST(ReaderStates, RulesThatHoldForEveryStateAndEvent) {
  std::vector<Machine> machines;
  // Six states with 32 variants each give 192 machines, and with the nine sets of facts below that
  // is 1728 steps for each event.
  for (State st : {State::Starting, State::Reading, State::Full, State::Held, State::Moving, State::Ended})
    for (int v = 0; v < 32; ++v) {
      // The five bits of v choose the fields. For v = 13 (8 + 4 + 1) the machine is parked as
      // Held, has unsent output, floods with an open join, sits on the bulk loop and owes a parse,
      // with no read in flight and the child alive. Some bits set several fields together, so not
      // all combinations occur.
      Machine m = reading();
      m.state = st;
      m.parked = (v & 1) ? State::Held : State::Reading;
      m.inFlight = v & 2;
      // A full reader gets its bound of output here, as that is how it came to be full; the other
      // states get a moderate amount.
      m.unsent = (v & 4) ? (st == State::Full ? kUnsentMax : 5000) : 0;
      m.place = (v & 8) ? Place::Bulk : Place::Home;
      m.childGone = v & 16;
      m.flooding = m.joinOpen = v & 4;
      m.parseDue = v & 8;
      m.timer = (v & 16) ? Timer::Linger : Timer::None;
      machines.push_back(m);
    }
  // These go with each event, fitting or not, so the rules also cover facts that an event has no
  // use for.
  std::vector<std::function<void(Input&)>> facts = {
      [](Input&) {},
      [](Input& i) { i.bytes = 100; },
      [](Input& i) {
        i.bytes = kJoinBytes;
        i.move = Place::Bulk;
      },
      [](Input& i) { i.move = Place::Home; },
      [](Input& i) { i.hold = i.holdForClients = i.scheduleParse = true; },
      [](Input& i) { i.ok = false; },
      [](Input& i) { i.closed = i.confirmed = i.childEnded = true; },
      [](Input& i) { i.fired = false; },
      [](Input& i) { i.mayGoOn = true; },
  };
  // Indexed by the numeric value of Event, so these five must stay its first values, in this
  // order. Start is false because it completes no read.
  const bool completesARead[] = {false, true, true, true, true};  // Start, ReadData, ReadAgain, ReadEnd, ReadCancelled
  for (const Machine& m : machines)
    for (int e = 0; e <= int(Event::Arrived); ++e)
      for (const auto& f : facts) {
        // The event loop counts from 0 up to Arrived, so a new event must be placed before Arrived
        // to be covered, and after ReadCancelled to keep the table above right.
        Input in = ev(Event(e), f);
        const Step s = step(m, in);
        const Actions& a = s.actions;
        const std::string at = std::string(name(m.state)) + " + " + name(in.event) + " " + describe(a);
        // Never a second read in flight, and none while the reads stop.
        if (a.read) {
          EXPECT_EQ(s.next.state, State::Reading) << at;
          EXPECT_TRUE(s.next.inFlight) << at;
          // An event that completes a read frees its slot, so the old inFlight may be true for it.
          // After another event a read may be asked for only if none was in flight. The first test
          // also keeps the index within the five entries.
          if (e > int(Event::ReadCancelled) || !completesARead[e]) { EXPECT_FALSE(m.inFlight) << at; }
        }
        // Between two loops only the arrival and a resume count.
        if (m.state == State::Moving && in.event != Event::Arrived && in.event != Event::Resume) {
          // The whole machine is compared, not just its state, so a late event cannot change a
          // counter or flag during the move.
          EXPECT_EQ(s.next, m) << at;
          EXPECT_EQ(a, Actions{}) << at;
        }
        // A resume may change the machine, since it has to be remembered for the arrival, but it
        // must not ask for anything yet.
        if (m.state == State::Moving && in.event == Event::Resume) { EXPECT_EQ(a, Actions{}) << at; }
        // Once ended, nothing but a parse still owed.
        if (m.state == State::Ended) {
          Actions parseOnly;
          // Copied from the result, so the comparison accepts a queued parse or none and rejects
          // any other action.
          parseOnly.queueParse = a.queueParse;
          EXPECT_EQ(a, parseOnly) << at;
          EXPECT_EQ(s.next.state, State::Ended) << at;
        }
        // The end comes once, alone.
        if (a.end) {
          Actions endOnly;
          endOnly.end = true;
          // Not even a parse goes with the end; one still owed is queued by a later ParseDue.
          EXPECT_EQ(a, endOnly) << at;
        }
        // Holds in both directions: entering Ended must ask for the end, and a machine already
        // there must not ask again, which would let go of the console twice.
        EXPECT_EQ(a.end, s.next.state == State::Ended && m.state != State::Ended) << at;
        // A move lets go of everything and goes nowhere else meanwhile.
        if (a.moveTo != Place::None) {
          EXPECT_EQ(s.next.state, State::Moving) << at;
          // Exactly one up with each move, so what was started before the move can be told from
          // what comes after it.
          EXPECT_EQ(s.next.epoch, m.epoch + 1) << at;
          // The place names the new loop from the moment of the move, before the reader has
          // arrived there.
          EXPECT_EQ(s.next.place, a.moveTo) << at;
          Actions moveOnly;
          // A move must not be joined by a read or a hand-over, which would still be running on
          // the loop being left.
          moveOnly.moveTo = a.moveTo;
          EXPECT_EQ(a, moveOnly) << at;
        }
        // At most one action that reports back.
        EXPECT_LE(int(a.drain) + int(a.forward) + int(a.checkClients), 1) << at;
        // Only a held reader asks after its clients, and only a flood
        // drains.
        if (a.checkClients) { EXPECT_EQ(s.next.state, State::Held) << at; }
        // A drain keeps reading within one turn, which would hold up the other consoles on a
        // shared loop.
        if (a.drain) { EXPECT_EQ(s.next.place, Place::Bulk) << at; }
      }
}
