#include "files/upload_name.hpp"

#include <ctime>

#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace files {
namespace {

bool allowedNameChar(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// The last element of a path whose separators are "/": trailing separators
// ignored, a leading drive ("C:") dropped; "." for an empty path and "/" for
// one made only of separators.
std::string lastElement(std::string p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) p.erase(0, 2);
  if (auto slash = p.rfind('/'); slash != std::string::npos) p.erase(0, slash + 1);
  return p.empty() ? "/" : p;
}

std::string utcStamp(util::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

std::string sanitizeUpload(std::string_view fileName) {
  std::string p(fileName);
  for (char& c : p)
    if (c == '\\') c = '/';
  std::string base = lastElement(std::move(p));
  if (base.empty() || base == "." || base == "..") base = "upload";
  std::string clean;
  for (size_t i = 0; i < base.size();) {
    size_t len = 0;
    char32_t c = util::decodeRune(base, i, len);
    i += len;
    clean.push_back(allowedNameChar(c) ? char(c) : '_');
  }
  size_t firstNonDot = clean.find_first_not_of('.');
  clean = firstNonDot == std::string::npos ? "" : clean.substr(firstNonDot);
  if (clean.empty()) clean = "upload";
  std::string stored = utcStamp(util::now()) + "-" + util::randomUrlToken(4) + "-" + clean;
  // A file name holds at most 255 bytes: a longer one fails to be created.
  // The cut keeps whole characters (the name is plain ASCII by util::now anyway).
  return std::string(util::cutUTF8(stored, 255));
}

std::string uploadsDir() {
  if (std::string v = env::get("QUORVEL_BETA_UPLOADS"); !v.empty()) return v;
  std::string exeDir = util::executableDir();
  if (exeDir.empty()) return "uploads";
  return util::joinPath(exeDir, "uploads");
}

}  // namespace files
