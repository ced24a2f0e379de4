/*
 * Builds and recognizes the names of temporaries, and deletes the ones left behind. The recognizer
 * rebuilds the template for the base instead of comparing with the base itself, so a long target
 * whose name was cut still matches. The sweep runs it over the directory's entries, then checks
 * type, owner and age before it unlinks.
 */
#include "util/temp_names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "util/utf8.hpp"

namespace util {
namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kUniqueLen = 6;  // mkstemps' X's

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string siblingTempName(std::string_view prefix, std::string_view base, std::string_view suffix) {
  size_t fixed = prefix.size() + suffix.size();
  // A prefix and suffix that fill the limit alone drop the base altogether; the test keeps the
  // unsigned subtraction from wrapping. The 11-byte atomic suffix leaves room for 244 bytes.
  size_t room = fixed < kNameMax ? kNameMax - fixed : 0;
  std::string out(prefix);
  out += cutUTF8(base, room);
  out += suffix;
  return out;
}

std::string atomicTempTemplate(std::string_view base) { return siblingTempName("", base, "-XXXXXX.tmp"); }

bool isAtomicTempName(std::string_view name, std::string_view base) {
  // "-" + six letters or digits + ".tmp" after a base of at least one byte.
  const size_t tail = 1 + kUniqueLen + kTempSuffix.size();
  if (name.size() <= tail || !name.ends_with(kTempSuffix)) return false;
  std::string_view unique = name.substr(name.size() - kTempSuffix.size() - kUniqueLen, kUniqueLen);
  for (char c : unique)
    if (!alnum(c)) return false;
  if (name[name.size() - tail] != '-') return false;
  if (base.empty()) return true;
  std::string want = atomicTempTemplate(base);
  return name.size() == want.size() &&
         name.substr(0, name.size() - tail) == std::string_view(want).substr(0, want.size() - tail);
}

int sweepStaleTemps(const std::string& dir, std::string_view base, std::chrono::seconds age) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return 0;
  }
  // Names are copied here and unlinked after the walk, so the directory does not change while
  // readdir goes through it.
  std::vector<std::string> stale;
  const std::time_t cutoff = std::time(nullptr) - (std::time_t)age.count();
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!isAtomicTempName(name, base)) continue;
    struct stat st;
    // A symbolic link is judged as itself, so it fails the regular-file test below.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // With the clock at 1000 and an age of 90 the cutoff is 910: a file of 909 goes, one of 910
    // stays.
    if (st.st_mtime >= cutoff) continue;
    stale.emplace_back(name);
  }
  int removed = 0;
  for (const auto& name : stale)
    if (::unlinkat(dfd, name.c_str(), 0) == 0) ++removed;
  ::closedir(d);  // closes dfd too
  return removed;
}

}  // namespace util
