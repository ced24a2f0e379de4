#pragma once
// The saved form of the usage cache, written and read here only.
// "usage_cache.json" is one JSON object mapping each transcript path to its
// record, written one record per line behind a line that names the form:
//
//   {"version":2
//   ,"/home/u/.codex/sessions/a.jsonl":{"Path":...}
//   ,"/home/u/.codex/sessions/b.jsonl":{"Path":...}
//   }
//
// A record never holds a line break (JSON text escapes it), so the reader
// finds the records by their line ends and parses each on its own, several
// threads sharing the work. A file of the earlier form (the same object on
// one line, with no version) is read whole, once, and then saved in this one.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "usage/file_agg.hpp"
#include "usage/usage_cache.hpp"

namespace usage {

inline constexpr int kUsageCacheVersion = 2;

// One record line: the path as its JSON string (quotes included, still
// escaped) and the record's JSON text. Views into the file's bytes.
struct CacheLine {
  std::string_view name;
  std::string_view record;
};

enum class CacheForm { lines, earlier, damaged };

// Splits a file of this form into its record lines. `earlier` when the file
// names no version (it is read with readEarlierUsageCache); `damaged` with
// `why` when it names another version, is cut short, or holds a line that is
// no record line.
CacheForm splitUsageCache(std::string_view bytes, std::vector<CacheLine>& out, std::string& why);

// Reads records of the cache, with a parser of its own (one per thread). The
// bytes it reads are followed by at least 64 readable bytes (as the store
// loader leaves them).
class CacheRecordReader {
 public:
  CacheRecordReader();
  ~CacheRecordReader();
  CacheRecordReader(const CacheRecordReader&) = delete;
  CacheRecordReader& operator=(const CacheRecordReader&) = delete;

  // One line's path and record. False when either is not JSON (the file is
  // damaged). Otherwise `agg` is empty when the record is left out: it is no
  // object, or a member has the wrong type. A member that is null or missing
  // keeps its default, token counts that are not integers read as 0, and of
  // a name given twice the first counts.
  bool read(const CacheLine& line, std::string& path, std::optional<fileAgg>& agg);

  // A file of the earlier form, whole, by the same record rules: each member
  // in file order (members that are no record are left out). "" when it is
  // one JSON object, else what is wrong.
  struct Member {
    std::string path;
    std::optional<fileAgg> agg;
  };
  std::string readEarlier(std::string_view bytes, std::vector<Member>& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> p_;
};

}  // namespace usage
