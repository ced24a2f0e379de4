#pragma once
// Readable names for device labels: a phone's model code becomes its
// marketing name.
#include <string>
#include <string_view>

namespace identity {

std::string humanDeviceName(std::string_view label);
// The name, followed by the trimmed label in parentheses when they differ.
std::string deviceDisplayName(std::string_view label);

}  // namespace identity
