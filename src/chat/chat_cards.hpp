#pragma once
// The chat card of a session (what the conversation list shows) and the
// harnesses offered for a new chat.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness/manifest.hpp"
#include "util/clock.hpp"
#include "util/json_fwd.hpp"

namespace session {
class Session;
class Manager;
}  // namespace session

namespace chat {

struct chatSessionCard {
  std::string id;
  std::string title;
  std::string workspace;
  std::string harnessID;
  std::string provider;
  std::string model;
  std::string role;
  std::string state;
  bool live = false;
  bool archived = false;
  bool supported = false;
  bool transcriptReady = false;
  bool transcriptFile = false;
  int64_t transcriptBytes = 0;
  std::string updatedAt;
  util::WallTime updated{};  // the time behind updatedAt, for ordering
  std::string home;
};

ordered_json toJSON(const chatSessionCard& c);

// "running" shows as "idle" on an open session silent for over 90 s.
std::string staleRunningFallback(std::string_view state, bool closed, bool archived, util::WallTime lastOutput,
                                 util::WallTime now);
chatSessionCard chatSessionSnapshot(const std::shared_ptr<session::Session>& s);
// Every listed session's card (home "terminal" left out), live first, then
// newest first by time.
std::vector<chatSessionCard> chatSessionCards(session::Manager& m);
void sortChatCards(std::vector<chatSessionCard>& cards);
// The chat-capable built-in harnesses, prepared for the launch sheet, in the
// order claude-code, codex, gemini, hermes, grok.
std::vector<harness::HarnessAdapterManifest> chatLaunchHarnesses();

}  // namespace chat
