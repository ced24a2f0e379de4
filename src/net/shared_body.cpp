// A body shared by many answers (see ResponseWriter::writeShared): writers
// that cannot hold on to it write a copy, framed by its length all the same.
#include <string>

#include "net/http.hpp"

namespace net {

bool ResponseWriter::writeShared(std::shared_ptr<const std::string> body) {
  const std::string_view bytes = body ? std::string_view(*body) : std::string_view();
  header().set("Content-Length", std::to_string(bytes.size()));
  return write(bytes);
}

}  // namespace net
