#pragma once
// The owner token as every local command sends it (hooks, the drive
// commands, diagnostics, pairing, the doctor): QUORVEL_BETA_TOKEN, else the
// file named by QUORVEL_BETA_TOKEN_FILE (what `make run` and the sessions it
// starts carry), else ".token" beside the executable (what the service
// writes). One reader, so no command answers 401 where another works.
#include <string>

namespace notify {

struct ClientToken {
  std::string token;   // trimmed; "" when none was found
  std::string source;  // where it came from ("" when none)
};

ClientToken findClientToken();
// The same with ".token" looked for in `exeDir` ("" skips that step).
ClientToken findClientTokenIn(const std::string& exeDir);
// findClientToken().token.
std::string clientToken();
// One line for a 401: every place looked at, in order, and what each held.
std::string clientTokenHint();

}  // namespace notify
