#pragma once
// Conversation resume: the commands that continue a harness's stored
// conversation (Claude Code, Codex, Gemini CLI, Hermes) and the lookups that
// find the conversation ids. Every builder answers "" instead of an error, so
// a caller keeps the session's own run line.
#include <chrono>
#include <ctime>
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

// The command that resumes the session's conversation, "" when none applies.
std::string sessionResumeRun(std::string_view harnessID, std::string_view provider, std::string_view runLine,
                             std::string_view workdir, std::string_view hermesSessionID,
                             const std::vector<std::string>& transcripts);

// ---- Claude Code ----
std::string claudeProjectDir(std::string_view workspace);
std::string newestClaudeSessionID(const std::string& folder);
std::string uuidFromTranscriptPath(std::string_view path);
std::string claudeResumeRun(std::string_view runLine, std::string_view workspace,
                            const std::vector<std::string>& transcripts);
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
std::string geminiResumeRun(std::string_view runLine, std::string_view workspace);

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
