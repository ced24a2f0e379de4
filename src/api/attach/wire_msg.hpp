#pragma once
// The text messages an attach client sends: JSON objects with "type" and,
// by type, "id", "data", "cols" and "rows".
//
// Nearly every one of them is a keystroke, {"type":"input","data":"a"}, and
// it passes on the echo's path. `plainInput` reads exactly that form where
// it stands, building no JSON tree and copying nothing unless the text has
// escapes; anything else (other keys, other spellings, anything odd) is left
// to `decodeWire`, which reads the full form. Whatever `plainInput` accepts,
// `decodeWire` reads to the same input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace api {

// One message of the client, decoded leniently: keys without regard to case,
// unknown keys ignored, a wrong type or an out-of-range grid value refuses
// the whole message.
struct WireMsg {
  std::string Type;
  std::string ID;
  std::string Data;
  int16_t Cols = 0;
  int16_t Rows = 0;
};

// Any text message; nothing when it is not a JSON object of that shape.
std::optional<WireMsg> decodeWire(std::string_view text);

// True when `text` is exactly an input message: an object of the keys
// "type" (the string "input") and "data" (a string), in either order, white
// space allowed between the parts. `data` then holds the typed bytes: a
// view into `text` when the string has no escapes, else into `scratch`.
// False leaves the message to `decodeWire`.
bool plainInput(std::string_view text, std::string& scratch, std::string_view& data);

}  // namespace api
