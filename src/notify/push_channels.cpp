/*
 * Turns an event into one HTTP POST per push channel. Each `send` shapes its own address, headers
 * and body and hands them to `postQuietly`, which sets the time-out and the answer's size cap for
 * them all. The channels hold constant strings, so one send leaves no state for the next.
 */
#include "notify/push_channels.hpp"

#include "net/http_client.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

namespace notify {

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

namespace {

// One POST; every outcome is ignored and the answer is not read beyond what
// the client needs to finish the exchange.
void postQuietly(const std::string& url, net::Headers headers, std::string body) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout = kPushTimeout;
  req.maxBody = 64 << 10;
  (void)net::httpDo(req);
}

}  // namespace

void webhookChannel::send(const Event& e) {
  net::Headers h;
  h.set("Content-Type", "application/json");
  postQuietly(url_, std::move(h), encodeEvent(e));
}

std::string telegramChannel::messageText(const Event& e) {
  std::string text = util::sprintf("Perimo: %s [%s]", e.Type.c_str(), e.Session.c_str());
  if (!e.Summary.empty()) text += " \u2014 " + e.Summary;
  return text;
}

void telegramChannel::send(const Event& e) {
  // Without a chat there is nobody to address, so no request is made.
  if (chat_.empty()) return;
  ordered_json body = ordered_json::object();
  body["chat_id"] = chat_;
  body["text"] = messageText(e);
  net::Headers h;
  h.set("Content-Type", "application/json");
  postQuietly(apiBase_ + "/bot" + token_ + "/sendMessage", std::move(h), util::jsonEncode(body));
}

// A base of "base//" and topic "t" give "base/t".
std::string ntfyChannel::address() const { return trimTrailingSlashes(url_) + "/" + topic_; }

std::string ntfyChannel::messageText(const Event& e) {
  // Types other than "done", "reply" and "info" included, get the second text; neither text
  // carries the session or the summary.
  return e.Type == "done" ? "Task finished \u2014 open Zembrak" : "Agent needs you \u2014 open Zembrak";
}

void ntfyChannel::send(const Event& e) {
  net::Headers h;
  h.set("Title", "Zembrak");
  h.set("Tags", "bell");
  postQuietly(address(), std::move(h), messageText(e));
}

}  // namespace notify
