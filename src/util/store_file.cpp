#include "util/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "util/json_read.hpp"
#include "util/log.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace util {
namespace {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// What reading the file found: its bytes, or why they could not be had.
struct RawRead {
  bool missing = false;
  bool notRegular = false;
  std::string error;  // set when the file exists but was not read in full
  std::string bytes;
  FileId id;
};

RawRead readRaw(const std::string& path, size_t cap) {
  RawRead r;
  // O_NONBLOCK: a FIFO in a store's place must not hang the load.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      r.missing = true;
    } else {
      r.error = std::strerror(errno);
      struct stat st;
      if (::stat(path.c_str(), &st) == 0) r.id = {st.st_dev, st.st_ino};
    }
    return r;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    r.notRegular = true;
    ::close(fd);
    return r;
  }
  r.id = {st.st_dev, st.st_ino};
  // Read in place into a buffer of the file's size (one pass over fresh
  // memory, no copies while it grows); a file that grows meanwhile is read
  // to its end all the same.
  size_t have = 0;
  // Room for the slack from the start: making it at the end would copy the
  // whole file into another fresh buffer.
  const size_t size = std::min<size_t>(size_t(std::max<off_t>(st.st_size, 0)), cap) + 1;
  r.bytes.reserve(size + kStoreReadSlack);
  r.bytes.resize(size);
  for (;;) {
    if (have == r.bytes.size()) r.bytes.resize(std::min(cap + 1, std::max<size_t>(2 * have, 65536)));
    ssize_t n = ::read(fd, r.bytes.data() + have, r.bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    have += size_t(n);
    if (have > cap) {
      r.error = "larger than " + std::to_string(cap) + " bytes";
      break;
    }
  }
  ::close(fd);
  r.bytes.resize(std::min(have, cap));
  r.bytes.reserve(r.bytes.size() + kStoreReadSlack);
  return r;
}

// rename(2) that never replaces an existing target.
bool renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  if (::unlink(from.c_str()) != 0 && errno != ENOENT) {
    int e = errno;
    ::unlink(to.c_str());
    errno = e;
    return false;
  }
  return true;
}

std::string moveAside(const std::string& path, std::string_view what, std::string_view why,
                      std::optional<FileId> expect) {
  if (expect) {
    // Another process may have replaced the file since it was read: a good
    // file written meanwhile stays where it is. (A store reached through a
    // symbolic link moves the link aside; the file it names stays whole.)
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || st.st_dev != expect->dev || st.st_ino != expect->ino) return "";
  }
  std::string base = path + ".corrupt-" + compactUTC(now());
  int err = 0;
  for (int i = 1; i <= 100; ++i) {
    std::string aside = i == 1 ? base : base + "-" + std::to_string(i);
    if (renameNoReplace(path, aside)) {
      logf("%.*s: %s is damaged (%.*s); moved aside to %s", (int)what.size(), what.data(), path.c_str(),
           (int)why.size(), why.data(), aside.c_str());
      return aside;
    }
    err = errno;
    if (err == ENOENT) return "";  // gone meanwhile: nothing left to keep
    if (err != EEXIST) break;
  }
  logf("%.*s: %s is damaged (%.*s) and could not be moved aside: %s", (int)what.size(), what.data(), path.c_str(),
       (int)why.size(), why.data(), std::strerror(err));
  return "";
}

// Parses one JSON document (nothing but white space after it) through the
// reader of outside JSON, which refuses a value nested too deeply.
std::optional<json> parseDocument(std::string_view text, std::string& why) {
  auto doc = jsonRead(text, kJsonOwnDocDepth);
  if (doc) return std::move(*doc);
  if (trimSpace(text).empty()) why = "empty";
  else if (doc.error() == kJsonTooDeep) why = "nested too deeply";
  else why = "not JSON";
  return std::nullopt;
}

bool shapeOK(const json& doc, StoreShape shape) {
  switch (shape) {
    case StoreShape::Object: return doc.is_object();
    case StoreShape::Array: return doc.is_array();
    case StoreShape::Any: return true;
  }
  return false;
}

}  // namespace

std::string moveStoreAside(const std::string& path, std::string_view what, std::string_view why) {
  return moveAside(path, what, why, std::nullopt);
}

StoreLoad loadStore(const std::string& path, std::string_view what, size_t cap,
                    const std::function<std::string(std::string_view bytes)>& decode) {
  RawRead raw = readRaw(path, cap);
  if (raw.missing) return StoreLoad::Missing;
  if (raw.notRegular) {
    logf("%.*s: %s is not a regular file; left as it is", (int)what.size(), what.data(), path.c_str());
    return StoreLoad::Damaged;
  }
  std::string why = raw.error;
  if (why.empty()) {
    try {
      why = decode(raw.bytes);
    } catch (const std::exception& e) { why = std::string("a record of the wrong type: ") + e.what(); }
  }
  if (why.empty()) return StoreLoad::Loaded;
  moveAside(path, what, why, raw.id);
  return StoreLoad::Damaged;
}

StoreLoad loadJSONStore(const std::string& path, const StoreSpec& spec, const StoreDecoder& decode) {
  return loadStore(path, spec.what, spec.cap, [&](std::string_view bytes) {
    std::string why;
    auto doc = parseDocument(bytes, why);
    if (!doc) return why;
    if (!shapeOK(*doc, spec.shape))
      return std::string(spec.shape == StoreShape::Array ? "not a JSON array" : "not a JSON object");
    return decode(*doc);
  });
}

StoreLoad loadTextStore(const std::string& path, std::string_view what, size_t cap,
                        const std::function<bool(std::string_view)>& valid, std::string& out) {
  out.clear();
  std::string text;
  auto load = loadStore(path, what, cap, [&](std::string_view bytes) {
    text.assign(trimSpace(bytes));
    return valid(text) ? std::string() : std::string("not a value this store holds");
  });
  if (load == StoreLoad::Loaded) out = std::move(text);
  return load;
}

}  // namespace util
