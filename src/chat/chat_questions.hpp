#pragma once
// Answering a harness's multiple-choice question from the chat: which
// question is pending, the keys that choose the answer, and typing them.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/turns.hpp"

namespace session {
class Session;
}

namespace chat {

inline constexpr std::string_view kKeyDown = "\x1b[B";
inline constexpr std::string_view kKeySpace = " ";
inline constexpr std::string_view kKeyEnter = "\r";
inline constexpr std::chrono::milliseconds kQuestionStepGap{650};

// The session's screen ends with a shell prompt: its harness has exited.
bool chatHarnessAtShellPrompt(const std::shared_ptr<session::Session>& s);
// The same test on a plain screen text.
bool screenEndsAtShellPrompt(std::string_view screen);

struct pendingQuestion {
  std::optional<chatQuestion> question;
  std::string error;
};
// The latest question of the transcript without a result yet.
pendingQuestion pendingChatQuestion(const std::string& path);

// One key step per item, or nullopt when the answers do not fit.
std::optional<std::vector<std::string>> chatQuestionKeySteps(const std::optional<chatQuestion>& q,
                                                             const std::vector<std::vector<int64_t>>& answers);

// "accepted" (typing started in the background), "duplicate", or the claim's
// other answer. Steps are written under submitMu, `gap` apart.
std::string submitQuestionKeys(const std::shared_ptr<session::Session>& s, const std::string& clientAnswerID,
                               std::vector<std::string> steps, std::chrono::milliseconds gap = kQuestionStepGap);

}  // namespace chat
