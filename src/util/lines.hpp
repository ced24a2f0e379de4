#pragma once
// Line-by-line reading of a text file of any size.
#include <functional>
#include <string>
#include <string_view>

namespace util {

// Calls `fn` once with every line of the file in order, the line's "\n"
// included (the last line without one when the file does not end in a line
// feed). Reads through a 1 MiB buffer; a line may be of any length. A file
// that cannot be opened calls nothing; a read error stops the scan.
void scanLines(const std::string& path, const std::function<void(std::string_view)>& fn);

}  // namespace util
