#pragma once
// The simple push channels: a webhook that receives each pushed event as
// JSON, a Telegram bot message, and a fixed message to an ntfy topic. Each
// send is one POST with an 8 s deadline for the whole exchange; failures are
// silent (no log, no retry) and nothing of the answer is read. The notifier
// calls `send` on the channel's own worker.
#include <chrono>
#include <string>

#include "notify/notifier.hpp"

namespace notify {

inline constexpr std::chrono::seconds kPushTimeout{8};

class webhookChannel final : public channel {
 public:
  explicit webhookChannel(std::string url) : url_(std::move(url)) {}
  void send(const Event& e) override;

 private:
  const std::string url_;
};

class telegramChannel final : public channel {
 public:
  static constexpr const char* kBotAPI = "https://api.telegram.org";
  // `apiBase` is the Bot API's address (tests point it at a local server).
  telegramChannel(std::string token, std::string chat, std::string apiBase = kBotAPI)
      : token_(std::move(token)), chat_(std::move(chat)), apiBase_(std::move(apiBase)) {}
  void send(const Event& e) override;
  // "Perimo: <type> [<session>]", then " — <summary>" when there is one.
  static std::string messageText(const Event& e);

 private:
  const std::string token_;  // a secret: it sits in the URL path, so no URL is logged
  const std::string chat_;
  const std::string apiBase_;
};

class ntfyChannel final : public channel {
 public:
  ntfyChannel(std::string url, std::string topic) : url_(std::move(url)), topic_(std::move(topic)) {}
  void send(const Event& e) override;
  // The base address without trailing "/", then "/" and the topic.
  std::string address() const;
  static std::string messageText(const Event& e);

 private:
  const std::string url_;
  const std::string topic_;
};

// `s` without any trailing "/".
std::string trimTrailingSlashes(std::string_view s);

}  // namespace notify
