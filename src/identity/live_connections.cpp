// The table of live device connections and its registry watcher.
#include "identity/live_connections.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "identity/devices.hpp"
#include "net/event_loop.hpp"
#include "net/ticker.hpp"
#include "util/log.hpp"
#include "util/thread_guard.hpp"

namespace identity {
namespace {

struct Entry {
  std::shared_ptr<IdentityStore> registry;
  std::string deviceID;
  std::string tokenDigest;
  LiveConnections::Closer close;
};

struct Table {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Entry> entries;
  uint64_t next = 0;
  std::shared_ptr<net::Ticker> watcher;  // from the first connection on
  std::chrono::milliseconds every{std::chrono::seconds(5)};
  int closing = 0;  // closer threads still running
};

Table& table() {
  // Never destroyed: closers and the watcher may still run while the
  // process exits.
  static Table* t = new Table;
  return *t;
}

// Runs the closers on a thread of their own: a close waits for the peer's
// answer, and the caller may be a request handler or the registry.
void runClosers(std::vector<LiveConnections::Closer> closers) {
  if (closers.empty()) return;
  Table& t = table();
  {
    std::lock_guard lk(t.mu);
    ++t.closing;
  }
  auto body = util::guarded("revoked closers", [cs = std::move(closers), &t]() mutable {
    // Counted down on every way out, after what the closers held (a
    // connection, its attach) is let go.
    struct Done {
      Table& t;
      ~Done() {
        std::lock_guard lk(t.mu);
        --t.closing;
        t.cv.notify_all();
      }
    } done{t};
    auto held = std::move(cs);
    for (const auto& c : held) c(kRevokedCloseCode, kRevokedCloseReason);
  });
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) { body(); }
}

// Takes the closers of the entries `match` selects out of the table.
template <class Pred>
std::vector<LiveConnections::Closer> takeWhere(Pred match) {
  Table& t = table();
  std::vector<LiveConnections::Closer> out;
  std::lock_guard lk(t.mu);
  for (auto it = t.entries.begin(); it != t.entries.end();) {
    if (match(it->second)) {
      out.push_back(std::move(it->second.close));
      it = t.entries.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// One pass of the registry watcher; the wait before the next.
std::chrono::milliseconds watchPass() {
  Table& t = table();
  std::chrono::milliseconds every;
  {
    std::lock_guard lk(t.mu);
    every = t.every;
    if (t.entries.empty()) return every;
  }
  try {
    liveConnections().recheck();
  } catch (const std::exception& e) { util::logf("live connections: %s", e.what()); }
  return every;
}

}  // namespace

uint64_t LiveConnections::add(std::shared_ptr<IdentityStore> registry, const std::string& deviceID,
                              const std::string& tokenDigest, Closer close) {
  Table& t = table();
  std::lock_guard lk(t.mu);
  uint64_t h = ++t.next;
  t.entries[h] = Entry{std::move(registry), deviceID, tokenDigest, std::move(close)};
  // The watcher is a timer on the process's loops, each pass on a worker;
  // it passes over an empty table without reading the registry.
  if (!t.watcher)
    t.watcher =
        net::Ticker::start(net::LoopPool::shared().bulk(), t.every, [] { return net::Ticker::Next(watchPass()); });
  return h;
}

void LiveConnections::remove(uint64_t handle) {
  Table& t = table();
  std::lock_guard lk(t.mu);
  t.entries.erase(handle);
}

void LiveConnections::closeDevice(const std::string& deviceID) {
  if (deviceID.empty()) return;
  runClosers(takeWhere([&](const Entry& e) { return e.deviceID == deviceID; }));
}

void LiveConnections::closeDevices(const std::vector<std::string>& ids) {
  for (const auto& id : ids) closeDevice(id);
}

size_t LiveConnections::recheck() {
  using Key = std::tuple<IdentityStore*, std::string, std::string>;
  std::vector<std::pair<Key, std::shared_ptr<IdentityStore>>> keys;
  {
    Table& t = table();
    std::lock_guard lk(t.mu);
    for (const auto& [h, e] : t.entries)
      keys.emplace_back(Key{e.registry.get(), e.deviceID, e.tokenDigest}, e.registry);
  }
  // The registries are read without the table's lock held.
  std::map<Key, bool> lost;
  for (const auto& [k, registry] : keys) {
    if (lost.count(k)) continue;
    if (!registry) {
      lost[k] = false;
      continue;
    }
    auto d = registry->Get(std::get<1>(k));
    lost[k] = !d || d->Revoked || d->TokenSHA256 != std::get<2>(k);
  }
  auto closers = takeWhere([&](const Entry& e) {
    auto it = lost.find(Key{e.registry.get(), e.deviceID, e.tokenDigest});
    return it != lost.end() && it->second;
  });
  size_t n = closers.size();
  runClosers(std::move(closers));
  return n;
}

size_t LiveConnections::count(const std::string& deviceID) const {
  Table& t = table();
  std::lock_guard lk(t.mu);
  size_t n = 0;
  for (const auto& [h, e] : t.entries)
    if (e.deviceID == deviceID) ++n;
  return n;
}

size_t LiveConnections::size() const {
  Table& t = table();
  std::lock_guard lk(t.mu);
  return t.entries.size();
}

void LiveConnections::setRecheckInterval(std::chrono::milliseconds every) {
  Table& t = table();
  std::shared_ptr<net::Ticker> w;
  {
    std::lock_guard lk(t.mu);
    t.every = every;
    w = t.watcher;
  }
  if (w) w->poke();
}

bool LiveConnections::waitClosers(std::chrono::milliseconds limit) {
  Table& t = table();
  std::unique_lock lk(t.mu);
  return t.cv.wait_for(lk, limit, [&] { return t.closing == 0; });
}

LiveConnections& liveConnections() {
  static LiveConnections c;
  return c;
}

}  // namespace identity
