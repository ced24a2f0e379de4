#pragma once
// A streaming gzip compressor (zlib, default level) that hands compressed
// bytes to a sink as they are produced.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace net {

class GzipCompressor {
 public:
  using Sink = std::function<bool(std::string_view)>;
  explicit GzipCompressor(Sink sink, int level = -1 /* Z_DEFAULT_COMPRESSION */);
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  // Compresses `data`; false when the sink refused bytes.
  bool write(std::string_view data);
  // Emits everything compressed so far (a zlib sync flush).
  bool flush();
  // Finishes the stream (the gzip trailer). Idempotent.
  bool close();

 private:
  struct Impl;
  std::unique_ptr<Impl> p_;
};

// A stream (see ResponseStream) that gzips what is sent to it into `inner`:
// the trailer follows on finish. For a compressed body produced over time
// by a producer that paces itself on `inner`'s queue.
std::shared_ptr<ResponseStream> gzipStream(std::shared_ptr<ResponseStream> inner);

// One-shot helpers.
std::string gzipCompress(std::string_view data);
// Inflates a gzip or zlib stream into `out`; false when it is malformed.
bool gzipDecompress(std::string_view data, std::string& out);

}  // namespace net
