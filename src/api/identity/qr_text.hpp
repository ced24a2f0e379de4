#pragma once
// A QR code drawn as terminal text, for a phone camera to scan off the screen.
#include <optional>
#include <string>

namespace api {

// The QR code of `payload` at the medium error-correction level, two module
// rows per text line (half blocks), with a quiet zone; nothing when the
// payload cannot be encoded.
std::optional<std::string> qrText(const std::string& payload);

}  // namespace api
