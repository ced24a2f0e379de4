#pragma once
// Local model servers named by a manifest: the address check that keeps
// every such address on this PC or the user's own private network, and the
// normalisation of a custom manifest's server fields.
#include <string>
#include <string_view>

#include "harness/manifest.hpp"
#include "util/result.hpp"

namespace harness {

// QUORVEL_BETA_OLLAMA_URL trimmed of blanks and trailing "/", else
// "http://127.0.0.1:11434".
std::string ollamaDefaultBase();

struct LocalAddress {
  std::string baseURL;   // scheme "://" host[:port], no trailing "/"
  std::string endpoint;  // host ":" port, an IPv6 host in brackets
  std::string scheme;    // "http" or "https"
  std::string host;      // as validated, without brackets
  std::string port;
};
// Validates a server root address; the error is the user-facing sentence.
util::Result<LocalAddress> safeLocalBaseURL(std::string_view raw);
// "localhost", or an address literal (parsed with inet_pton only, so no
// name is ever resolved) that is loopback, private, or in 100.64.0.0/10.
bool localEndpointHostAllowed(std::string_view host);
bool harnessIsLocalEndpoint(const HarnessAdapterManifest& m);
// The server kind, base URL, start command, provider and entry point of a
// custom manifest; an address error refuses the manifest.
util::Status normalizeLocalHarness(HarnessAdapterManifest& m);

}  // namespace harness
