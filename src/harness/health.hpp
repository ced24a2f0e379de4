#pragma once
// Whether a harness is installed and signed in: the health record the phone
// shows, the live sign-in checks of Codex, Gemini, OpenClaw and Cursor (each
// answer cached briefly), and the credential variables a launch request may
// hand to a harness.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "harness/manifest.hpp"

namespace harness {

// A sign-in answer: signed in, and whether the check could decide.
struct AuthAnswer {
  bool signedIn = false;
  bool known = false;
  bool operator==(const AuthAnswer&) const = default;
};

// Health from status, name, environment keys and probes.
HarnessHealth harnessHealth(const HarnessAdapterManifest& m);
// Each acts only on its own harness, only when the health says installed.
void reconcileCodexAuth(HarnessAdapterManifest& m);
void reconcileGeminiAuth(HarnessAdapterManifest& m);
void reconcileOpenClawHealth(HarnessAdapterManifest& m);
void reconcileCursorHealth(HarnessAdapterManifest& m);

// The tool checks (cached): Codex "login status" (1.2 s), Gemini
// "--list-sessions" in the background (6 s), OpenClaw "models status --json
// --check" (2.5 s).
AuthAnswer probeCodexLoginStatus(const std::string& path);
AuthAnswer probeGeminiLoginStatusAsync(const std::string& path);
AuthAnswer probeOpenClawStatus(const std::string& path);
AuthAnswer runGeminiLoginStatus(const std::string& path);

// The checks the reconcilers call; replaceable (empty: the real ones).
struct AuthChecks {
  std::function<AuthAnswer(const std::string&)> codex;
  std::function<AuthAnswer(const std::string&)> gemini;
  std::function<AuthAnswer(const std::string&)> openclaw;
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
