#pragma once
// The stored name of a file that arrives from a client, and the uploads
// folder: shared by the upload route and the file routes.
#include <string>
#include <string_view>

namespace files {

// "YYYYMMDD-HHMMSS-<6 random chars>-<name>": the last path element of the
// client's name ("\" counts as "/", a drive prefix dropped), characters
// outside [A-Za-z0-9._-] made "_", leading dots dropped; "upload" when
// nothing usable is left. The result never leaves the folder it is joined to.
// Throws std::runtime_error when the random source fails.
std::string sanitizeUpload(std::string_view fileName);

// QUORVEL_BETA_UPLOADS when not empty, else "uploads" beside the executable
// (relative "uploads" when the executable cannot be found). Not created here.
std::string uploadsDir();

}  // namespace files
