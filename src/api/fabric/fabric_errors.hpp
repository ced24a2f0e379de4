#pragma once
// The fabric's failures as an app sees them. The store's own texts for a
// refused request go out as they are; a failure of the server's files (a
// full disk, a folder it cannot write) names the file it was writing, and
// no server path may reach a client: such a text is logged whole, and the
// app gets 500 with each path cut to its last element.
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace api {

// `text` with every absolute path (a "/" that starts a word) cut to its last
// element; `found` tells whether there was one.
std::string withoutServerPaths(std::string_view text, bool* found = nullptr);

// Answers a store failure: `status` with the text, or 500 as above.
void fabricStoreError(net::ResponseWriter& w, const std::string& text, int status);

}  // namespace api
