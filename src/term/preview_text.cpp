#include "term/preview_text.hpp"

#include <vector>

#include "util/strings.hpp"

namespace term {

std::string previewFromScreen(std::string_view screenText, int lines) {
  if (lines <= 0) return {};
  std::vector<std::string_view> rows;
  size_t start = 0;
  for (size_t i = 0; i <= screenText.size(); i++)
    if (i == screenText.size() || screenText[i] == '\n') {
      rows.push_back(screenText.substr(start, i - start));
      start = i + 1;
    }
  while (!rows.empty() && util::trimSpace(rows.back()).empty()) rows.pop_back();
  size_t first = rows.size() > size_t(lines) ? rows.size() - size_t(lines) : 0;
  std::string out;
  for (size_t i = first; i < rows.size(); i++) {
    std::string_view r = rows[i];
    while (!r.empty() && (r.back() == ' ' || r.back() == '\t' || r.back() == '\r')) r.remove_suffix(1);
    if (i > first) out.push_back('\n');
    out.append(r);
  }
  return out;
}

}  // namespace term
