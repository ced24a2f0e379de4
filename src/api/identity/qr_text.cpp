#include "api/identity/qr_text.hpp"

#include <qrencode.h>

#include <memory>

namespace api {

std::optional<std::string> qrText(const std::string& payload) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(QRcode_encodeString8bit(payload.c_str(), 0, QR_ECLEVEL_M),
                                                     &QRcode_free);
  if (!qr) return std::nullopt;
  const int n = qr->width, quiet = 2, side = n + 2 * quiet;
  auto dark = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    if (x < 0 || y < 0 || x >= n || y >= n) return false;
    return (qr->data[y * n + x] & 1) != 0;
  };
  // Dark modules are drawn as blocks; a terminal with a light text colour on
  // a dark ground shows the code inverted, which phone scanners accept.
  static const char* glyph[4] = {" ", "\xE2\x96\x84", "\xE2\x96\x80", "\xE2\x96\x88"};  // none, lower, upper, both
  std::string out;
  for (int y = 0; y < side; y += 2) {
    for (int x = 0; x < side; x++) out += glyph[(dark(x, y) ? 2 : 0) | (dark(x, y + 1) ? 1 : 0)];
    out += '\n';
  }
  return out;
}

}  // namespace api
