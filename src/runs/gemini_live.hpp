#pragma once
// `agent gemini-live`: a terminal client of the Gemini Live API. Each prompt
// is one exchange on a fresh WebSocket: setup, the prompt as a user turn, the
// reply's transcription and text parts until the turn is complete.
#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace runs {

inline constexpr const char* kGeminiLiveDefaultModel = "gemini-3.1-flash-live-preview";

struct GeminiLiveArgs {
  std::string model = kGeminiLiveDefaultModel;  // without "models/"
  std::string system = "Reply concisely.";
  std::string prompt;  // empty: the prompt loop
  std::chrono::nanoseconds timeout = std::chrono::seconds(45);
};

// Flags with one or two dashes, "=" or a space before the value; parsing
// stops at the first word that is not a flag. Errors name the flag.
util::Result<GeminiLiveArgs> parseGeminiLiveArgs(const std::vector<std::string>& args);

// The service address with the URL-encoded key: QUORVEL_BETA_GEMINI_LIVE_URL
// (trimmed; "wss://" only) or the public endpoint.
util::Result<std::string> geminiLiveURL(std::string_view key);
// GEMINI_API_KEY, else GOOGLE_API_KEY (each trimmed); "" when neither.
std::string geminiLiveKey();

std::string geminiLiveSetupFrame(const std::string& model, const std::string& system);
std::string geminiLivePromptFrame(std::string_view prompt);
// The error text of a service message with "error"; nullopt without one.
std::optional<std::string> geminiLiveFrameError(const json& msg);
// Joined pieces with "\_" and "\*" unescaped, trimmed.
std::string geminiLiveCleanText(std::string_view joined);

struct GeminiLiveCall {
  std::string url;
  std::string model;
  std::string system;
  std::chrono::nanoseconds timeout = std::chrono::seconds(45);
  std::string caFile;  // tests: an extra CA to trust
};

// One exchange; the reply, or an error text (never the URL).
util::Result<std::string> geminiLiveAsk(const GeminiLiveCall& call, std::string_view prompt);

// The command: one-shot or the prompt loop over `in`; returns the exit code.
int geminiLiveMain(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                   const std::string& caFile = "");
int runGeminiLive(const std::vector<std::string>& args);

}  // namespace runs
