#pragma once
// A failure of the server's own files (a full disk, a folder it cannot
// write) names the file it was writing, and no server path may reach a
// client: such a text is logged whole, and the client gets 500 with each
// path cut to its last element.
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace api {

// `text` with every absolute path (a "/" that starts a word) cut to its last
// element; `found` tells whether there was one.
std::string withoutServerPaths(std::string_view text, bool* found = nullptr);

// Logs `text` under `what` and answers 500 with it, paths cut.
void writeServerFailure(net::ResponseWriter& w, std::string_view what, const std::string& text);

}  // namespace api
