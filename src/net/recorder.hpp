/*
 * Lets a handler run without a connection: one class collects the status, headers and body it
 * writes, another feeds it a string as the request body. A write or flush with no status set yet
 * settles it at 200, as an explicit writeHeader() would.
 */
#pragma once
// An in-memory ResponseWriter and request builder for handler tests.
#include <string>

#include "net/http.hpp"

namespace net {

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    // The first status wins; later calls change nothing.
    if (!wrote_) {
      code_ = status;
      wrote_ = true;
    }
  }
  bool write(std::string_view data) override {
    if (!wrote_) writeHeader(200);
    body_.append(data);
    return true;
  }
  bool flush() override {
    if (!wrote_) writeHeader(200);
    ++flushes_;
    return true;
  }
  int status() const override { return code_; }
  bool headerWritten() const override { return wrote_; }

  int code() const { return code_; }
  const std::string& body() const { return body_; }
  const Headers& headers() const { return headers_; }
  int flushes() const { return flushes_; }

 private:
  Headers headers_;
  // Also what code() reports when nothing was written; headerWritten() tells the two cases apart.
  int code_ = 200;
  bool wrote_ = false;
  std::string body_;
  int flushes_ = 0;
};

// A body source over a fixed string.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string s) : data_(std::move(s)) {}
  util::Result<size_t> read(std::string& out, size_t max) override {
    // pos_ never passes the end, so the subtraction cannot wrap; once all is read, n is 0.
    size_t n = std::min(max, data_.size() - pos_);
    out.append(data_, pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Builds a request as the server would ("GET", "/api/x?a=1").
Request makeRequest(std::string method, std::string target, std::string body = "",
                    std::string remoteAddr = "127.0.0.1:50000");

}  // namespace net
