/*
 * Wakes phones through an ntfy server and lets a device set the topic it is woken on. An event
 * that passes the push settings schedules a pass; the publisher's own thread then posts a fixed
 * text to each distinct topic, so the caller does not wait for the network. Events arriving during
 * a pass are folded into it or into one urgent pass after it, under the publisher's lock. The
 * topics come from the registry given to `serveWakeTopics`, and the request handler writes them
 * through the device callbacks.
 */
#include "notify/wake.hpp"

#include <algorithm>
#include <atomic>
#include <cstdarg>

#include "diag/diagnostics.hpp"
#include "identity/audit.hpp"
#include "identity/auth.hpp"
#include "identity/devices.hpp"
#include "identity/stores.hpp"
#include "net/http_client.hpp"
#include "net/reply.hpp"
#include "notify/push_channels.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"

namespace notify {
namespace {

std::string trimmedEnv(const char* name) { return std::string(util::trimSpace(env::get(name))); }

bool oneOf(const std::string& v, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (v == w) return true;
  return false;
}

// Go's url.PathEscape: one path segment, "/" ";" "," "?" escaped too.
std::string pathEscapeSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative `char` would index outside `hex` below. "/" is 0x2F, so
  // "a/b" becomes "a%2Fb".
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::mutex gServingMu;
std::shared_ptr<identity::IdentityStore> gServing;  // (gServingMu)

// Reads at most `cap` bytes of the body; whatever lies beyond is left
// unread (a value cut off by the cap then fails to decode).
std::optional<std::string> readCapped(net::Request& r, size_t cap) {
  std::string out;
  if (!r.body) return out;
  // Relies on `read` appending to `out`, whose growing size shrinks the next request. A missing
  // body yields empty text, a failed read nullopt.
  while (out.size() < cap) {
    auto n = r.body->read(out, cap - out.size());
    if (!n) return std::nullopt;
    if (*n == 0) break;
  }
  return out;
}

}  // namespace

std::string tarvikNtfyURL() { return trimmedEnv("TARVIK_NTFY_URL"); }

// The variable wins over the file. The file is read again on each call, and thus for each post, so
// a replaced token is used without a restart; an unreadable file counts as no token.
std::string tarvikNtfyToken() {
  std::string t = trimmedEnv("TARVIK_NTFY_TOKEN");
  if (!t.empty()) return t;
  std::string path = trimmedEnv("TARVIK_NTFY_TOKEN_FILE");
  if (path.empty()) return "";
  auto data = util::readFile(path, 64 << 10);
  if (!data) return "";
  return std::string(util::trimSpace(*data));
}

// Words outside this list, or no setting, leave push on.
bool tarvikPushOff() {
  return oneOf(util::toLower(trimmedEnv("TARVIK_PUSH")), {"0", "no", "off", "false", "disable", "disabled"});
}

bool tarvikPushCritical() {
  return oneOf(util::toLower(trimmedEnv("TARVIK_PUSH")), {"quiet", "approval", "critical", "approvals", "important"});
}

// The handler reports this value but does not depend on it: a topic can be stored while push is
// off.
bool wakeEnabled() { return !tarvikNtfyURL().empty() && !tarvikPushOff(); }

// The length is measured after trimming. Empty text is refused here, so a caller that takes it as
// "clear the topic" must test for it first, as `handleWakeTopicWith` does.
std::optional<std::string> sanitizeWakeTopic(std::string_view text) {
  std::string_view t = util::trimSpace(text);
  if (t.empty() || t.size() > 64) return std::nullopt;
  for (unsigned char c : t) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(t);
}

WakeDevices registryWakeDevices() {
  WakeDevices d;
  d.caller = [](const net::Request& r) -> std::optional<WakeDevices::Caller> {
    // Only a non-revoked device token names a device; the owner token names none.
    auto dev = identity::devicesOf(r).Snapshot(identity::httpTokenFromRequest(r));
    if (!dev) return std::nullopt;
    return WakeDevices::Caller{dev->ID, dev->WakeTopic};
  };
  d.setTopic = [](const net::Request& r, const std::string& id, const std::string& topic) {
    return identity::devicesOf(r).SetWakeTopic(id, topic);
  };
  d.audit = [](const std::string& action, const std::string& detail, const net::Request& r) {
    identity::auditOf(r).record(action, detail, identity::clientIP(r));
  };
  return d;
}

// Passing null makes `processWakeTopics` answer with no topics, which silences the wake push.
void serveWakeTopics(std::shared_ptr<identity::IdentityStore> registry) {
  std::lock_guard lk(gServingMu);
  gServing = std::move(registry);
}

std::vector<std::string> processWakeTopics() {
  // Only the process that serves the devices pushes to their topics; the
  // others stay silent, so one event wakes a phone once.
  std::shared_ptr<identity::IdentityStore> registry;
  {
    // The lock covers just the copy of the pointer; the copy keeps the registry alive while it is
    // asked for its topics outside the lock.
    std::lock_guard lk(gServingMu);
    registry = gServing;
  }
  if (!registry) return {};
  return registry->WakeTopics();
}

void wakeLog(const char* fmt, ...) {
  if (!diag::diagnosticsEnabled()) return;
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  util::logLine(std::string("wake-push: ") + buf);
}

wakePublisher::wakePublisher(std::string base, TopicsFn topics, std::chrono::milliseconds timeout)
    : base_(std::move(base)), topics_(std::move(topics)), timeout_(timeout) {
  // Started in the body, when all members exist, because the loop uses them at once.
  thread_ = std::jthread(util::guarded("wake pass", [this](std::stop_token st) { passLoop(st); }));
}

wakePublisher::~wakePublisher() {
  // The stop request ends the wait in `passLoop`. A post under way is not interrupted, so the join
  // can last until that post returns.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void wakePublisher::send(const Event& e) {
  if (tarvikPushOff()) return;
  bool urgent = e.Type == "approval";
  bool ordinary = oneOf(e.Type, {"done", "info", "reply", "question"});
  if (!urgent && !ordinary) return;
  if (!urgent && tarvikPushCritical()) return;
  wake(urgent);
}

void wakePublisher::wake(bool urgent) {
  if (base_.empty()) return;
  std::vector<std::string> topics;
  try {
    // Asked before `mu_` is taken, so the callback does not run under it. The list only decides
    // whether a pass is worthwhile; the pass fetches its own. A throwing callback counts as no
    // topics.
    if (topics_) topics = topics_();
  } catch (...) {}
  if (topics.empty()) return;
  std::lock_guard lk(mu_);
  // `flying_` holds from scheduling to the end of the pass, `scheduled_` until the thread picks it
  // up. Example: an ordinary pass is posting and three approvals arrive; each sets
  // `pendingUrgent_`, and one urgent pass follows. An ordinary event in that time adds nothing.
  if (flying_) {
    if (scheduled_) {
      flyingUrgent_ = flyingUrgent_ || urgent;  // not started yet: it simply becomes urgent
    } else if (urgent && !flyingUrgent_) {
      pendingUrgent_ = true;  // an approval must not be lost behind an ordinary pass
    }
    return;
  }
  flying_ = true;
  flyingUrgent_ = urgent;
  scheduled_ = true;
  cv_.notify_all();
}

bool wakePublisher::flying() const {
  std::lock_guard lk(mu_);
  return flying_;
}

void wakePublisher::passLoop(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, st, [&] { return scheduled_; });
    // The wait also returns on a stop request, so this test comes first; a pass scheduled but not
    // begun is then dropped.
    if (st.stop_requested()) return;
    scheduled_ = false;
    // Copied while locked, since `wake` may write the flag. The posts run unlocked so that `wake`
    // and `flying` are not held up by the network.
    const bool urgent = flyingUrgent_;
    lk.unlock();
    std::vector<std::string> topics;
    try {
      if (topics_) topics = topics_();
    } catch (...) {}
    // One post per topic, however many devices share it.
    std::vector<std::string> seen;
    for (const auto& t : topics) {
      if (st.stop_requested()) break;
      if (t.empty() || std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
      seen.push_back(t);
      try {
        post(t, urgent);
      } catch (...) {
        // A failed post never ends the pass or the publisher.
      }
    }
    lk.lock();
    if (pendingUrgent_ && !st.stop_requested()) {
      pendingUrgent_ = false;
      flyingUrgent_ = true;
      scheduled_ = true;
      // `flying_` stays true across the repeat, so `wake` cannot schedule another pass in between.
      continue;
    }
    pendingUrgent_ = false;
    flying_ = false;
  }
}

std::string wakePublisher::topicURL(const std::string& topic) const {
  return trimTrailingSlashes(base_) + "/" + pathEscapeSegment(topic);
}

void wakePublisher::post(const std::string& topic, bool urgent) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = topicURL(topic);
  // An empty redaction is taken as an address that does not parse, and the post is given up before
  // any request is sent.
  if (net::redactURL(req.url).empty()) {
    wakeLog("build request for %s: %s", util::goQuote(topic).c_str(), "malformed push server address");
    return;
  }
  req.body = "Tarvik agent";
  req.headers.set("Title", "Tarvik");
  req.headers.set("Tags", "bell");
  if (std::string token = tarvikNtfyToken(); !token.empty()) req.headers.set("Authorization", "Bearer " + token);
  if (urgent) req.headers.set("Priority", "high");
  req.timeout = timeout_;
  req.maxBody = 1 << 20;
  auto res = net::httpDo(req);
  if (!res) {
    // The client's errors name the host only, never the URL.
    wakeLog("post to %s: %s", util::goQuote(topic).c_str(), res.error().c_str());
    return;
  }
  if (res->status >= 400) wakeLog("post to %s: status %d", util::goQuote(topic).c_str(), res->status);
}

void handleWakeTopic(net::ResponseWriter& w, net::Request& r) { handleWakeTopicWith(registryWakeDevices(), w, r); }

// GET reports the caller's topic and POST replaces it. An empty body, a JSON null, or an object
// without "topic" leaves `topic` empty, which is stored as such and so clears it. Other JSON
// values, or a "topic" of the wrong type, get 400.
void handleWakeTopicWith(const WakeDevices& d, net::ResponseWriter& w, net::Request& r) {
  std::optional<WakeDevices::Caller> caller;
  if (d.caller) caller = d.caller(r);
  if (!caller || caller->id.empty()) return net::httpError(w, "per-device token required", 400);
  if (r.method == "GET") {
    json out = {{"enabled", wakeEnabled()}, {"topic", caller->topic}};
    return net::writeJSON(w, out);
  }
  if (r.method != "POST") return net::methodNotAllowed(w, "POST");

  auto body = readCapped(r, 4096);
  if (!body) return net::httpError(w, "bad request", 400);
  std::string topic;
  if (!util::trimSpace(*body).empty()) {
    auto v = util::jsonDecodeFirst(*body);
    if (!v) return net::httpError(w, "bad request", 400);
    if (!v->is_null()) {
      if (!v->is_object()) return net::httpError(w, "bad request", 400);
      try {
        topic = util::jstr(*v, "topic").value_or("");
      } catch (const util::JsonTypeError&) { return net::httpError(w, "bad request", 400); }
    }
  }
  topic = std::string(util::trimSpace(topic));
  if (!topic.empty()) {
    auto clean = sanitizeWakeTopic(topic);
    if (!clean) return net::httpError(w, "invalid topic (allowed: A-Za-z0-9._- up to 64 chars)", 400);
    topic = *clean;
  }
  // The audit entry follows a successful store, so a refused change leaves none; it names the
  // device but not the topic.
  if (!d.setTopic || !d.setTopic(r, caller->id, topic)) return net::httpError(w, "no such device", 404);
  if (d.audit) d.audit("wake.topic", caller->id, r);
  json out = {{"enabled", wakeEnabled()}, {"ok", true}, {"topic", topic}};
  net::writeJSON(w, out);
}

}  // namespace notify
