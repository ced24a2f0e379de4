#pragma once
// Whether a harness is installed and signed in: the health record the phone
// shows, the live sign-in checks of Codex, Gemini, OpenClaw and Cursor (each
// answer cached briefly), and the credential variables a launch request may
// hand to a harness.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "harness/manifest.hpp"

namespace harness {

// A sign-in answer: signed in, and whether the check could decide. An
// answer that is not known because the check has not finished (still
// running in the background, or stopped at its time limit on a busy
// machine) is `unfinished`: the harness's sign-in is unknown, which never
// refuses a run. A check that could not run at all leaves the probes' word.
struct AuthAnswer {
  bool signedIn = false;
  bool known = false;
  bool unfinished = false;
  bool operator==(const AuthAnswer&) const = default;
};

// The health state of a harness whose sign-in check has not finished.
inline constexpr const char* kAuthUnknownState = "auth_unknown";

// The time limits of the tool checks.
inline constexpr std::chrono::milliseconds kCodexLoginStatusLimit{1200};
inline constexpr std::chrono::milliseconds kGeminiListSessionsLimit{6000};
inline constexpr std::chrono::milliseconds kOpenClawStatusLimit{2500};
inline constexpr std::chrono::milliseconds kCursorStatusLimit{1800};

// Health from status, name, environment keys and probes.
HarnessHealth harnessHealth(const HarnessAdapterManifest& m);
// Each acts only on its own harness, only when the health says installed.
void reconcileCodexAuth(HarnessAdapterManifest& m);
void reconcileGeminiAuth(HarnessAdapterManifest& m);
void reconcileOpenClawHealth(HarnessAdapterManifest& m);
void reconcileCursorHealth(HarnessAdapterManifest& m);

// The tool checks (cached), each with its time limit: Codex "login status",
// Gemini "--list-sessions" in the background, OpenClaw "models status --json
// --check".
AuthAnswer probeCodexLoginStatus(const std::string& path, std::chrono::milliseconds limit = kCodexLoginStatusLimit);
AuthAnswer probeGeminiLoginStatusAsync(const std::string& path,
                                       std::chrono::milliseconds limit = kGeminiListSessionsLimit);
AuthAnswer probeOpenClawStatus(const std::string& path, std::chrono::milliseconds limit = kOpenClawStatusLimit);
// Cursor's "status" (not cached here: its reconciler keeps the answer).
AuthAnswer probeCursorStatus(const std::string& path, std::chrono::milliseconds limit = kCursorStatusLimit);
AuthAnswer runGeminiLoginStatus(const std::string& path, std::chrono::milliseconds limit = kGeminiListSessionsLimit);
// Forgets the cached answer of one harness's check (by harness id), so the
// next check asks the tool again: after a sign-in command ended, its answer
// must be the tool's word on what that command left.
void forgetSignInAnswer(std::string_view harnessID);

// The checks the reconcilers call; replaceable (empty: the real ones).
struct AuthChecks {
  std::function<AuthAnswer(const std::string&)> codex;
  std::function<AuthAnswer(const std::string&)> gemini;
  std::function<AuthAnswer(const std::string&)> openclaw;
  std::function<AuthAnswer(const std::string&)> cursor;
};
void setAuthChecks(AuthChecks c);

// True when the request's map holds a non-blank value under one of the
// manifest's environment keys.
bool requestCarriesHarnessAuth(const std::map<std::string, std::string>& env, const HarnessAdapterManifest& m);
// The entries named by the manifest's environment keys (that the host's key
// rule accepts), with a value of 1 to 4096 bytes and no NUL byte.
std::map<std::string, std::string> filterHarnessEnv(const std::map<std::string, std::string>& requested,
                                                    const HarnessAdapterManifest& m,
                                                    bool (*keyAllowed)(std::string_view) = nullptr);
// True when the Hermes credentials file holds a usable entry for the
// provider.
bool hermesProviderAuthed(std::string_view provider);

// Tests: empty every sign-in cache; whether a Gemini check is running.
void resetAuthCachesForTest();
bool geminiCheckRunningForTest();

}  // namespace harness
