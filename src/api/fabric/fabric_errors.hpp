#pragma once
// The fabric's failures as an app sees them. The store's own texts for a
// refused request go out as they are; a failure of the server's files is
// answered as api/server_errors.hpp says.
#include <string>

#include "api/server_errors.hpp"
#include "net/http.hpp"

namespace api {

// Answers a store failure: `status` with the text, or 500 as above.
void fabricStoreError(net::ResponseWriter& w, const std::string& text, int status);

}  // namespace api
