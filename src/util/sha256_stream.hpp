#pragma once
// An incremental SHA-256 whose running state can be copied, so a digest that
// grows with a file (an upload appended in parts) is never recomputed from
// the start.
#include <memory>
#include <string>
#include <string_view>

namespace util {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream& other);
  Sha256Stream& operator=(const Sha256Stream& other);
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(std::string_view data);
  void update(const void* data, size_t n);
  // The lower-case hex digest of everything given so far; the stream itself
  // is left as it was (a copy is finished).
  std::string hexDigest() const;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace util
