#pragma once
// Conversation resume: the commands that continue a harness's stored
// conversation (Claude Code, Codex, Gemini CLI, Hermes) and the lookups that
// find the conversation ids. Every builder answers "" instead of an error, so
// a caller keeps the session's own run line.
#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

// ---- shared rules ----
// (rest, accepted): whether a launch line may become a resume command and the
// flags that carry over. An empty line is accepted with an empty rest.
std::pair<std::string, bool> harnessResumeRest(std::string_view runLine, const std::vector<std::string>& firstWords);
// The built-in harness's resume template with "{{id}}" filled, then the rest;
// "" for no template, no placeholder or an id that is not a UUID.
std::string renderResumeTemplate(std::string_view harnessID, std::string_view conversationID, std::string_view rest);

// What a builder that has no conversation id of the session's own and
// guesses the newest conversation of its folder must respect: that
// conversation is the session's only when it began after the session's
// console started, no other session of the host holds it (as its
// transcript, its resume line or its own guess) and no other session could
// be its session as well. Otherwise the session has
// nothing to resume. Without a guard a builder guesses freely (the rewrite
// command, which weighs ambiguity itself).
struct ResumeGuard {
  std::chrono::system_clock::time_point sessionBornAt{};
  std::set<std::string> claimed;
  // When the other sessions of the same harness and folder that hold no
  // conversation of their own started: one that started before the
  // conversation began may be its session just as well, and a guess
  // between two sessions is no answer.
  std::vector<std::chrono::system_clock::time_point> rivalsBornAt;
  // `began`: when the guessed conversation began, when that is known.
  bool allows(const std::string& id, std::optional<std::chrono::system_clock::time_point> began) const;
};
// When a conversation file began: the earliest time its first records give
// (Claude Code's "timestamp", Gemini CLI's "startTime" or "timestamp").
std::optional<std::chrono::system_clock::time_point> conversationBegan(const std::string& path);
// The conversation ids a session holds: the one its transcript names (a
// Claude Code or Codex file named after it, a Gemini CLI session file) and
// the one its run line resumes.
std::set<std::string> heldConversationIDs(std::string_view runLine, std::string_view transcriptPath);

// The command that resumes the session's conversation, "" when none applies.
// `guessed` (when given) is set to the id taken by a guess, "" otherwise.
std::string sessionResumeRun(std::string_view harnessID, std::string_view provider, std::string_view runLine,
                             std::string_view workdir, std::string_view hermesSessionID,
                             const std::vector<std::string>& transcripts, const ResumeGuard* guard = nullptr,
                             std::string* guessed = nullptr);

// ---- Claude Code ----
std::string claudeProjectDir(std::string_view workspace);
std::string newestClaudeSessionID(const std::string& folder);
std::string uuidFromTranscriptPath(std::string_view path);
std::string claudeResumeRun(std::string_view runLine, std::string_view workspace,
                            const std::vector<std::string>& transcripts, const ResumeGuard* guard = nullptr,
                            std::string* guessed = nullptr);
// Classification of a stored snapshot record for the rewrite command.
struct resumeRecord {
  std::string id, workspace, run, provider, harnessId, transcriptPath;
};
bool isClaudeSession(const resumeRecord& r);
// "claude-code", "codex", "gemini" or "".
std::string resumeKindOf(const resumeRecord& r);

// ---- Codex ----
std::string codexSessionsRoot();
// The rollout's id when it proves a conversation for `workspace` ("" else).
std::string codexProvenID(const std::string& path, std::string_view workspace);
std::string codexResumeRun(std::string_view runLine, std::string_view workspace,
                           const std::vector<std::string>& transcripts);
// (uuid, found) of a line "codex|codex.cmd resume <uuid> ...".
std::pair<std::string, bool> codexResumeIdentity(std::string_view runLine);
// A Codex resume line whose rollout does not prove it loses "resume <id>";
// (line, changed).
std::pair<std::string, bool> sanitizeCodexResumeRun(std::string_view runLine, std::string_view workdir,
                                                    const std::vector<std::string>& transcripts);
std::string codexTranscriptPathByID(const std::string& root, std::string_view id, std::string_view workspace);
std::set<std::string> codexRolloutPathSet(const std::string& root);
std::vector<std::string> newCodexCLIPathsForCwd(const std::string& root, std::string_view workspace,
                                                const std::set<std::string>& known);
// Whether a run line starts the interactive Codex client.
bool interactiveCodexRun(std::string_view runLine);

// ---- Gemini CLI ----
std::string geminiHomeDir();
std::string geminiChatsDir(std::string_view workspace);
std::string readGeminiSessionID(const std::string& path);
// Whether a Gemini session file holds a conversation Gemini CLI resumes:
// one with a user message that is no command, or an answer.
bool geminiSessionResumable(const std::string& path);
// (uuid, reason) of the newest resumable conversation: reason set only when
// the newest files are ambiguous.
std::pair<std::string, std::string> newestGeminiSessionID(const std::string& chatsDir);
std::string geminiResumeRun(std::string_view runLine, std::string_view workspace, const ResumeGuard* guard = nullptr,
                            std::string* guessed = nullptr);
// The newest session file of the chats folder that holds conversation `id`.
std::string geminiSessionFileOf(const std::string& chatsDir, std::string_view id);

// ---- Hermes ----
bool isHermesSessionID(std::string_view id);
std::pair<std::string, bool> hermesLaunchFlags(std::string_view runLine);
std::string hermesResumeRun(std::string_view runLine, std::string_view hermesID);
// The local time at which a Hermes session began (valid false for a bad id).
std::pair<std::chrono::system_clock::time_point, bool> hermesIDBornAt(std::string_view id);
// The id in `text` whose time lies from 10 s before to 180 s after `bornAt`;
// the latest wins, on equal times the first met.
std::string hermesPickSessionID(std::string_view text, std::chrono::system_clock::time_point bornAt);
// (standard output, error text) of "hermes sessions list ..." for a folder.
std::pair<std::string, std::string> runHermesSessionsList(std::chrono::milliseconds deadline,
                                                          std::string_view workspace);

}  // namespace harness
