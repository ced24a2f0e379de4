#pragma once
// File uploads into the uploads folder ("/api/upload"), and the two helpers
// the file routes share: the stored name of an uploaded file and the folder.
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace api {

// POST multipart form, part "file": {"path","name","size"}. The file is
// written to an exclusive temporary file in the folder and renamed into
// place only when complete, so a failed upload leaves nothing behind.
void handleUpload(net::ResponseWriter& w, net::Request& r);

// "YYYYMMDD-HHMMSS-<6 random chars>-<name>": the last path element of the
// client's name ("\" counts as "/", a drive prefix dropped), characters
// outside [A-Za-z0-9._-] made "_", leading dots dropped; "upload" when
// nothing usable is left. The result never leaves the folder it is joined to.
std::string sanitizeUpload(std::string_view fileName);

// QUORVEL_BETA_UPLOADS when not empty, else "uploads" beside the executable
// (relative "uploads" when the executable cannot be found). Not created here.
std::string uploadsDir();

}  // namespace api
