#pragma once
// An ordinary static file server: the content type from the file name's
// extension, Last-Modified with If-Modified-Since / If-Unmodified-Since
// answers, ETag-free byte ranges (single and multiple, 206 / 416), HEAD.
#include <string>

#include "net/http.hpp"

namespace net {

// Serves the regular file at `fsPath` (already resolved by the caller) for
// request `r`. A missing file or a folder answers 404 "404 page not found";
// a file that cannot be read answers 500.
void serveFile(ResponseWriter& w, Request& r, const std::string& fsPath);

// The same for a file the caller has opened (and vetted) itself, so nothing
// can be swapped in between the check and the read: `fd` stays the caller's
// and is read with positioned reads only; `name` gives the content type by
// its extension (sniffed from the content when unknown).
void serveOpenFile(ResponseWriter& w, Request& r, int fd, const std::string& name);

class GzipCache;

// Serves the regular file at `fsPath` gzip-compressed (Content-Encoding
// and Vary are the caller's), its compressed form kept in `cache` per file
// version: always the whole body (a range or a 304 of compressed bytes
// would not match what the client holds), with Last-Modified and the
// compressed length. False, with nothing written, for a file that cannot
// be opened, is no regular file or is too large to keep: the caller serves
// it (compressing it on its way) instead.
bool serveGzipFile(ResponseWriter& w, Request& r, const std::string& fsPath, GzipCache& cache);

// The content type for a file name by its extension ("" when unknown).
std::string mimeTypeByExtension(std::string_view name);

}  // namespace net
