#pragma once
// A response writer that counts the body bytes written through it, so the
// download routes can report what actually reached the client.
#include <cstdint>
#include <memory>

#include "net/http.hpp"
#include "util/strings.hpp"

namespace usage {

class countingResponseWriter final : public net::ResponseWriter {
 public:
  explicit countingResponseWriter(net::ResponseWriter& inner) : w(inner) {}

  net::Headers& header() override { return w.header(); }
  void writeHeader(int status) override { w.writeHeader(status); }
  bool write(std::string_view data) override {
    bool ok = w.write(data);
    if (ok) n += (int64_t)data.size();
    return ok;
  }
  bool flush() override { return w.flush(); }
  int status() const override { return w.status(); }
  bool headerWritten() const override { return w.headerWritten(); }
  void* hijackHandle() override { return w.hijackHandle(); }
  bool clientGone() override { return w.clientGone(); }
  // A body sent from the connection's loop is counted as handed over (its
  // declared length): no worker stays to see it go.
  std::shared_ptr<net::ResponseStream> detachStream() override {
    auto out = w.detachStream();
    if (out) n += util::parseInt(w.header().get("Content-Length")).value_or(0);
    return out;
  }

  net::ResponseWriter& w;
  int64_t n = 0;
};

}  // namespace usage
