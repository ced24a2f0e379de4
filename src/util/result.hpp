#pragma once
// Functions that can fail return their result or an error message beside it.
#include <expected>
#include <string>

namespace util {
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string msg) { return std::unexpected<std::string>(std::move(msg)); }
}  // namespace util
