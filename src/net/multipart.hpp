#pragma once
// multipart/form-data parsing for uploads. Values and small files stay in
// memory up to a budget; the rest of a large file part is spooled to a
// temporary file that the form removes when it is destroyed.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/http.hpp"
#include "util/result.hpp"

namespace net {

struct FormFile {
  std::string fieldName;
  std::string fileName;  // as the client sent it (not sanitised)
  std::string contentType;
  Headers headers;
  size_t size = 0;
  std::string data;      // the content when held in memory
  std::string tempPath;  // the spool file when not ("" otherwise)
  // Copies the content to an open file descriptor; an error on a failed write.
  util::Status copyTo(int fd) const;
};

class MultipartForm {
 public:
  MultipartForm() = default;
  MultipartForm(MultipartForm&&) noexcept;
  MultipartForm& operator=(MultipartForm&&) noexcept;
  ~MultipartForm();  // removes spool files

  std::vector<std::pair<std::string, std::string>> values;  // non-file parts
  std::vector<FormFile> files;
  // The first file part of this field name, or nullptr.
  const FormFile* file(std::string_view field) const;
  std::string value(std::string_view field) const;
};

// Parses the body of `r` as multipart/form-data. The body is read through
// `bodyCap` ("http: request body too large" beyond it); up to `maxMemory`
// bytes of parts are kept in memory. Errors: "request Content-Type isn't
// multipart/form-data", "no multipart boundary param in Content-Type",
// "multipart: NextPart: ..." for a malformed body.
util::Result<MultipartForm> parseMultipartForm(Request& r, size_t bodyCap, size_t maxMemory);
// The first two of those checks alone, on the header (before the body is
// waited for).
util::Status checkMultipartType(const Request& r);

}  // namespace net
