/*
 * Wraps zlib so that bytes go in piece by piece and gzip data comes out through a sink callback.
 * Writing, flushing and closing a compressor all go through one loop, pump, and differ only in the
 * zlib flush mode they pass. The stream class puts such a compressor in front of another response
 * stream: its sink fills a buffer under a mutex, and the buffer is sent on once the mutex is
 * released. The one-shot helpers work on whole strings in memory.
 */
#include "net/gzip.hpp"

#include <zlib.h>

#include <mutex>

namespace net {

// Kept on the heap because zlib's state points back at the z_stream, which therefore must not move
// once initialised.
struct GzipCompressor::Impl {
  z_stream zs{};
  Sink sink;
  bool ok = false;
  bool closed = false;
};

GzipCompressor::GzipCompressor(Sink sink, int level) : p_(std::make_unique<Impl>()) {
  p_->sink = std::move(sink);
  // windowBits 15 + 16 selects the gzip wrapper.
  p_->ok = deflateInit2(&p_->zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipCompressor::~GzipCompressor() {
  if (p_->ok) deflateEnd(&p_->zs);
}

// Runs deflate until it has no more to give, handing each filled part of the 16384-byte buffer to
// the sink. A full buffer may mean more is pending, so it goes round again: 20000 pending bytes
// leave as 16384, then 3616. Z_BUF_ERROR only means no progress and is no failure here.
static bool pump(z_stream& zs, const GzipCompressor::Sink& sink, int flush) {
  char out[16384];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = sizeof out;
    int rc = deflate(&zs, flush);
    if (rc == Z_STREAM_ERROR) return false;
    size_t n = sizeof out - zs.avail_out;
    if (n > 0 && !sink(std::string_view(out, n))) return false;
    // Finishing is over only at Z_STREAM_END; room left in the buffer does not prove that the
    // trailer is out.
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return true;
    } else if (zs.avail_out != 0) {
      return true;
    }
  }
}

bool GzipCompressor::write(std::string_view data) {
  if (!p_->ok || p_->closed) return false;
  if (data.empty()) return true;
  p_->zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  p_->zs.avail_in = static_cast<uInt>(data.size());
  return pump(p_->zs, p_->sink, Z_NO_FLUSH);
}

bool GzipCompressor::flush() {
  if (!p_->ok || p_->closed) return false;
  p_->zs.avail_in = 0;
  return pump(p_->zs, p_->sink, Z_SYNC_FLUSH);
}

bool GzipCompressor::close() {
  if (!p_->ok) return false;
  if (p_->closed) return true;
  // Set before the trailer is written, so write and flush refuse from here on and a second close
  // writes no second trailer.
  p_->closed = true;
  p_->zs.avail_in = 0;
  return pump(p_->zs, p_->sink, Z_FINISH);
}

namespace {

class GzipStream : public ResponseStream {
 public:
  explicit GzipStream(std::shared_ptr<ResponseStream> inner)
      : inner_(std::move(inner)), gz_([this](std::string_view b) {
          out_.append(b);
          return true;
        }) {}

  // What one call compresses goes on as one piece.
  bool send(std::string data) override {
    std::string out;
    {
      std::lock_guard lk(mu_);
      if (done_ || !gz_.write(data)) return false;
      out.swap(out_);
    }
    // Deflate often holds small input back, so no output is normal; the answer then is whether the
    // inner stream still takes data.
    return out.empty() ? !inner_->closed() : inner_->send(std::move(out));
  }
  void finish() override {
    std::string out;
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      // Marks the end under the lock, so a later send is refused and a second finish, or one after
      // abort, does nothing.
      done_ = true;
      gz_.close();
      out.swap(out_);
    }
    if (!out.empty()) inner_->send(std::move(out));
    inner_->finish();
  }
  void abort() override {
    {
      std::lock_guard lk(mu_);
      // No trailer is written: the client sees a body cut short.
      done_ = true;
    }
    inner_->abort();
  }
  // Counts compressed bytes queued in the inner stream, not what deflate still holds.
  size_t queuedBytes() const override { return inner_->queuedBytes(); }
  void onClosed(std::function<void()> fn) override { inner_->onClosed(std::move(fn)); }
  void whenBelow(size_t bytes, std::function<void()> fn) override { inner_->whenBelow(bytes, std::move(fn)); }
  bool closed() const override { return inner_->closed(); }
  Loop& loop() override { return inner_->loop(); }

 private:
  std::shared_ptr<ResponseStream> inner_;
  std::mutex mu_;
  std::string out_;  // compressed, not yet sent (under mu_)
  bool done_ = false;
  GzipCompressor gz_;
};

}  // namespace

std::shared_ptr<ResponseStream> gzipStream(std::shared_ptr<ResponseStream> inner) {
  return std::make_shared<GzipStream>(std::move(inner));
}

std::string gzipCompress(std::string_view data) {
  std::string out;
  GzipCompressor gz([&](std::string_view b) {
    out.append(b);
    return true;
  });
  gz.write(data);
  gz.close();
  return out;
}

bool gzipDecompress(std::string_view data, std::string& out) {
  z_stream zs{};
  // 15 is the largest window; adding 32 makes zlib detect a gzip or zlib header by itself.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Truncated or empty input ends here too, as inflate reports Z_BUF_ERROR when it can't go on.
    // Output of earlier rounds stays in `out`.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return false;
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return true;
}

}  // namespace net
