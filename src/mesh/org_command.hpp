#pragma once
// `agent org <init|invite|members|role|remove>`: the organisation on the
// coordination server, with this PC's account and member token.
#include <string>
#include <vector>

namespace mesh {

// QUORVEL_BETA_MEMBER_TOKEN trimmed when non-empty, else ".member_token"
// trimmed; "" when unreadable.
std::string loadMemberToken();

// `args` are the words after "org"; printed to `out` (standard output when
// null). 0 on success, 1 on a failed call, 2 on a usage error.
int runOrg(const std::vector<std::string>& args, std::string* out = nullptr);

}  // namespace mesh
