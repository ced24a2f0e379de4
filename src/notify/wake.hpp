#pragma once
// The wake push: a short fixed message posted to every paired device's wake
// topic on an ntfy-style push server, so a phone learns that something waits
// for it without the event itself leaving the PC. Also the settings, the
// topic check and the "/api/wake/topic" handler through which a device reads
// or sets its own topic.
//
// The topics live in the device registry (identity), which also says which
// device a request comes from.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "net/http.hpp"
#include "notify/notifier.hpp"

namespace identity {
class IdentityStore;
}

namespace notify {

// Settings, read (and trimmed) at each call.
std::string tarvikNtfyURL();
std::string tarvikNtfyToken();
bool tarvikPushOff();
bool tarvikPushCritical();
bool wakeEnabled();

// The trimmed topic when it is 1 to 64 of A-Z a-z 0-9 "." "_" "-".
std::optional<std::string> sanitizeWakeTopic(std::string_view text);

// What the topic route needs to know of a request: the registry's answers
// in the product (`registryWakeDevices`), others in tests.
struct WakeDevices {
  // The non-revoked device holding the request's token: its id (empty for
  // the owner token) and its current topic; nullopt when there is none.
  struct Caller {
    std::string id;
    std::string topic;
  };
  std::function<std::optional<Caller>(const net::Request&)> caller;
  // Sets the device's topic; false when the device is gone.
  std::function<bool(const net::Request& r, const std::string& id, const std::string& topic)> setTopic;
  // One audit entry (action, detail) with the request's client address.
  std::function<void(const std::string& action, const std::string& detail, const net::Request& r)> audit;
};
// The registry and audit log of the request's stores (identity/stores.hpp).
WakeDevices registryWakeDevices();
// Marks this process as the one serving the devices of `registry`: only it
// pushes to their topics, so one event wakes a phone once. Null: it serves
// none.
void serveWakeTopics(std::shared_ptr<identity::IdentityStore> registry);
// The distinct non-empty topics of all non-revoked devices of the registry
// `serveWakeTopics` was given; none without one.
std::vector<std::string> processWakeTopics();

class wakePublisher final : public channel {
 public:
  using TopicsFn = std::function<std::vector<std::string>()>;
  wakePublisher(std::string base, TopicsFn topics, std::chrono::milliseconds timeout = std::chrono::seconds(4));
  ~wakePublisher() override;

  // Approvals wake urgently; done, info, reply and question wake ordinarily
  // (unless approvals only); every other type wakes nobody.
  void send(const Event& e) override;
  // Asks for one pass of posts over all topics, run on the publisher's own
  // thread. At most one pass is in flight; a wake that arrives meanwhile is
  // dropped, except that an urgent wake during an ordinary pass is kept as
  // one pending mark and gets one more, urgent, pass.
  void wake(bool urgent);
  // One post to one topic (blocking, within the time-out).
  void post(const std::string& topic, bool urgent);
  // The address of a topic: base without trailing "/", "/", the escaped topic.
  std::string topicURL(const std::string& topic) const;
  // True while a pass is scheduled or running (tests).
  bool flying() const;

 private:
  void passLoop(std::stop_token st);

  const std::string base_;
  const TopicsFn topics_;
  const std::chrono::milliseconds timeout_;

  mutable std::mutex mu_;  // guards the pass flags; nothing else is locked under it
  std::condition_variable_any cv_;
  bool flying_ = false;         // a pass is scheduled or running
  bool flyingUrgent_ = false;   // that pass is urgent
  bool scheduled_ = false;      // the pass thread has a pass to start
  bool pendingUrgent_ = false;  // an urgent wake arrived during an ordinary pass
  std::jthread thread_;
};

// The publisher's log line ("wake-push: ..."), only with diagnostics on.
void wakeLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "/api/wake/topic": GET reads, POST sets the calling device's topic.
void handleWakeTopic(net::ResponseWriter& w, net::Request& r);
void handleWakeTopicWith(const WakeDevices& d, net::ResponseWriter& w, net::Request& r);

}  // namespace notify
