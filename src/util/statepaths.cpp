#include "util/statepaths.hpp"

#include <vector>

#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace util {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  if (s.empty()) return ".";
  return s;
}

std::string homeDir() { return env::get("HOME"); }

std::string baseStateDir() {
  const bool dev = isDevChannel();
  const char* name = dev ? "tarvik-dev" : "tarvik";
  if (std::string x = env::get("XDG_STATE_HOME"); !x.empty()) return cleanPath(joinPath(x, name));
  if (std::string h = homeDir(); !h.empty()) return cleanPath(joinPath(h, std::string(".local/state/") + name));
  // Beside the executable, then the working folder. Both differ by channel:
  // two channels sharing one state folder is what the channel guard exists
  // to prevent.
  const char* local = dev ? "tarvik-dev-state" : "tarvik-state";
  if (std::string exe = executablePath(); !exe.empty()) return cleanPath(joinPath(dirName(exe), local));
  return local;
}

std::string portableBase(std::string_view path) {
  std::string p = replaceAll(trimSpace(path), "\\", "/");
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return "";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace util
