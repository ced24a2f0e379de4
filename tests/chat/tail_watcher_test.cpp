// The transcript tail watcher on files in a temporary folder, with a fast
// poll so each change shows within milliseconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <list>
#include <thread>

#include "chat/tail_watcher.hpp"
#include "chat/transcript_fixture.hpp"
#include "util/json.hpp"

using namespace chatfx;
using namespace std::chrono_literals;

namespace {

class TailWatcher : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& s : subs) s.unsubscribe();
    tails.reset();  // every watcher of this test ends
  }
  // Watchers with another timing from here on (before their first use).
  void timing(chat::ChatTailTiming t) { tails = std::make_unique<chat::ChatTails>(t); }

  std::string file(const std::string& name, int lines) {
    std::string path = dir.path + "/" + name;
    std::vector<std::string> v;
    for (int i = 0; i < lines; ++i) v.push_back(claudeUser("p" + std::to_string(i)));
    writeLines(path, v);
    return path;
  }
  chat::chatTailSubscription& subscribe(const std::string& id, const std::string& path) {
    subs.push_back(tails->subscribe(id, path));
    return subs.back();
  }
  // No hint within `polls` poll periods.
  static bool quiet(chat::chatTailQueue& q, int polls = 8) { return !q.take(std::chrono::milliseconds(10 * polls)); }

  TempDir dir;
  std::unique_ptr<chat::ChatTails> tails = std::make_unique<chat::ChatTails>(chat::ChatTailTiming{10ms, 120s});
  std::list<chat::chatTailSubscription> subs;  // stable references
};

void setMtime(const std::string& path, int64_t sec) {
  struct timespec ts[2] = {{time_t(sec), 0}, {time_t(sec), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

}  // namespace

TEST_F(TailWatcher, HintsOnlyForCompleteLines) {
  std::string path = file("a.jsonl", 3);
  auto& sub = subscribe("w1", path);
  EXPECT_TRUE(quiet(*sub.queue)) << "an unchanged file gives no hint";

  appendText(path, R"({"type":"user","mess)");
  EXPECT_TRUE(quiet(*sub.queue)) << "half a line gives no hint";
  appendText(path, "age\":{}}\n");
  auto h = sub.queue->take(5s);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->sessionID, "w1");
  EXPECT_EQ(h->lines, 4);
  EXPECT_FALSE(h->reset);
  EXPECT_TRUE(quiet(*sub.queue)) << "one hint per change";

  auto j = chat::toJSON(*h);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "lines", "reset", "at"}));
  EXPECT_TRUE(j["at"].get<std::string>().ends_with("Z"));
}

TEST_F(TailWatcher, RewritesAskForAReload) {
  struct {
    const char* what;
    std::function<void(const std::string&)> change;
    int64_t lines;
  } cases[] = {
      {"same size, new time", [](const std::string& p) { setMtime(p, 1700000000); }, 3},
      {"cut to its first line",
       [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), off_t(claudeUser("p0").size() + 1)), 0); }, 1},
      {"longer file renamed over it",
       [&](const std::string& p) {
         std::string n = file("new.jsonl", 5);
         ASSERT_EQ(std::rename(n.c_str(), p.c_str()), 0);
       },
       5},
  };
  for (auto& c : cases) {
    std::string path = file("a.jsonl", 3);
    setMtime(path, 1600000000);
    std::string id = std::string("w-") + c.what;
    auto& sub = subscribe(id, path);
    c.change(path);
    auto h = sub.queue->take(5s);
    ASSERT_TRUE(h) << c.what;
    EXPECT_TRUE(h->reset) << c.what;
    EXPECT_EQ(h->lines, c.lines) << c.what;
    sub.unsubscribe();
  }
}

TEST_F(TailWatcher, SubscribersShareOneWatcherAndAFullQueueDropsOnlyItsOwn) {
  std::string path = file("a.jsonl", 1);
  auto& fast = subscribe("w2", path);
  auto& stalled = subscribe("w2", path);
  EXPECT_EQ(tails->subscribers("w2"), 2);
  // Six separate changes: the reader gets all six; the queue nobody reads
  // keeps the first four and loses the rest without holding anyone up.
  for (int i = 2; i <= 7; ++i) {
    appendText(path, claudeUser("more") + "\n");
    auto h = fast.queue->take(5s);
    ASSERT_TRUE(h) << i;
    EXPECT_EQ(h->lines, i);
  }
  EXPECT_EQ(stalled.queue->size(), chat::kTailQueueCapacity);
  EXPECT_EQ(stalled.queue->tryTake()->lines, 2);

  // Unsubscribing closes the queue and may be repeated.
  stalled.unsubscribe();
  stalled.unsubscribe();
  EXPECT_TRUE(stalled.queue->closed());
  EXPECT_EQ(tails->subscribers("w2"), 1);
}

TEST_F(TailWatcher, ANewPathReplacesTheWatcherAndClosesItsQueues) {
  std::string a = file("a.jsonl", 1), b = file("b.jsonl", 1);
  auto& first = subscribe("w3", a);
  auto& second = subscribe("w3", b);
  EXPECT_TRUE(first.queue->closed());
  EXPECT_FALSE(second.queue->closed());
  EXPECT_EQ(tails->subscribers("w3"), 1);
  appendText(b, claudeUser("x") + "\n");
  auto h = second.queue->take(5s);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->lines, 2);
}

// The watcher a subscription found leaves before the subscription joins it:
// the new watcher that takes over still starts from the file as it was when
// the subscription began, so a line written before its thread first looks
// is hinted.
TEST_F(TailWatcher, AWatcherThatLeavesDuringASubscriptionHandsOverItsBaseline) {
  timing({10ms, 0ms});  // the first watcher leaves as soon as nobody listens
  std::string path = file("a.jsonl", 1);
  auto& first = subscribe("w5", path);
  // The first watcher runs (its thread has started and polls).
  appendText(path, claudeUser("x") + "\n");
  ASSERT_TRUE(first.queue->take(5s));
  bool left = false;
  chat::ChatTailTestHooks hooks;
  hooks.afterLookup = [&] {
    if (left) return;
    left = true;
    first.unsubscribe();
    for (int i = 0; i < 2500 && tails->subscribers("w5") != -1; ++i) std::this_thread::sleep_for(2ms);
  };
  std::atomic<bool> appended{false};
  hooks.watcherStart = [&] {
    if (appended) return;
    appendText(path, claudeUser("x") + "\n");
    appended = true;
  };
  tails->setTestHooks(hooks);
  auto& second = subscribe("w5", path);
  EXPECT_TRUE(left);
  for (int i = 0; i < 2500 && !appended; ++i) std::this_thread::sleep_for(2ms);
  tails->setTestHooks({});
  EXPECT_TRUE(appended) << "a new watcher took over";
  auto h = second.queue->take(5s);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->lines, 3);
}

TEST_F(TailWatcher, EndsWhenIdleAndASubscriberArrivingMeanwhileIsNeverStranded) {
  timing({10ms, 150ms});
  std::string path = file("a.jsonl", 1);
  auto& sub = subscribe("w4", path);
  sub.unsubscribe();
  EXPECT_EQ(tails->subscribers("w4"), 0) << "kept while its idle time runs";
  for (int i = 0; i < 500 && tails->subscribers("w4") != -1; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(tails->subscribers("w4"), -1) << "gone once idle";

  // With no idle time at all every watcher tries to leave at each poll, so
  // subscriptions keep racing its exit; each must still get its hint.
  timing({1ms, 0ms});
  for (int i = 0; i < 60; ++i) {
    auto s = tails->subscribe("w4", path);
    appendText(path, claudeUser("x") + "\n");
    auto h = s.queue->take(5s);
    ASSERT_TRUE(h) << "round " << i;
    EXPECT_EQ(h->lines, i + 2);
    s.unsubscribe();
    if (i % 3 == 0) std::this_thread::sleep_for(3ms);
  }
}

// Two sets of watchers keep apart even for one session id, and a set that
// ends closes its subscribers' queues (their streams end) at once.
TEST_F(TailWatcher, EachSetHasItsOwnWatchersAndEndingOneClosesItsQueues) {
  std::string path = file("a.jsonl", 1);
  auto& mine = subscribe("w6", path);
  auto other = std::make_unique<chat::ChatTails>(chat::ChatTailTiming{10ms, 120s});
  auto theirs = other->subscribe("w6", path);
  EXPECT_EQ(tails->subscribers("w6"), 1);
  EXPECT_EQ(other->subscribers("w6"), 1);
  other.reset();
  EXPECT_TRUE(theirs.queue->closed());
  EXPECT_FALSE(mine.queue->closed());
  theirs.unsubscribe();  // harmless once its watcher is gone
  appendText(path, claudeUser("x") + "\n");
  auto h = mine.queue->take(5s);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->lines, 2);
}
