#pragma once
// File uploads into the uploads folder ("/api/upload"), and the two helpers
// the file routes share: the stored name of an uploaded file and the folder.
#include <string>
#include <string_view>

#include "files/upload_name.hpp"
#include "net/http.hpp"

namespace api {

// POST multipart form, part "file": {"path","name","size"}. The file is
// written to an exclusive temporary file in the folder and renamed into
// place only when complete, so a failed upload leaves nothing behind.
void handleUpload(net::ResponseWriter& w, net::Request& r);

// The stored-name form and the uploads folder live below the API so the
// file routes share them.
using files::sanitizeUpload;
using files::uploadsDir;

}  // namespace api
