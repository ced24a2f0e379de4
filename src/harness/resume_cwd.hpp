#pragma once
// The key by which working folders are compared for every resume decision.
#include <string>
#include <string_view>

namespace harness {

// The folder trimmed and cleaned ("." and ".." resolved, doubled and
// trailing "/" dropped); "" for a blank folder. Linux paths compare with
// their letter case, so the key keeps it.
std::string resumeCwdKey(std::string_view folder);

}  // namespace harness
