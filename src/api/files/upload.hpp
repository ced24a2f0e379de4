#pragma once
// File uploads into the uploads folder ("/api/upload"), and the two helpers
// the file routes share: the stored name of an uploaded file and the folder.
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "util/upload_name.hpp"

namespace api {

// POST multipart form, part "file": {"path","name","size"}. The file is
// written to an exclusive temporary file in the folder and renamed into
// place only when complete, so a failed upload leaves nothing behind.
void handleUpload(net::ResponseWriter& w, net::Request& r);

// The stored-name form and the uploads folder live below the API so the
// file routes share them.
using util::sanitizeUpload;
using util::uploadsDir;

}  // namespace api
