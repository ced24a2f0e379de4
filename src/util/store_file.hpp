#pragma once
// Loading the stores: the files the agent reads at start and later replaces
// whole (devices, harnesses, audit, preferences, usage caches, mesh and
// pairing state, leases ...). Every store loads through here, with one rule:
// a file that exists but cannot be read in full (unparseable, truncated, the
// wrong top-level type, nested too deeply, a record the store rejects,
// unreadable, too large) is moved aside as "<file>.corrupt-<UTC>" and logged
// before anything is written again, so the next write never replaces it
// unseen. The store then starts empty, or with the records it could read.
#include <functional>
#include <string>
#include <string_view>

#include "util/json_fwd.hpp"

namespace util {

enum class StoreLoad {
  Missing,  // no file: start empty
  Loaded,   // the whole file was read
  Damaged,  // the file was moved aside (or, when that failed, logged as kept)
};

enum class StoreShape { Object, Array, Any };

struct StoreSpec {
  std::string_view what;  // the store's name in log lines ("devices")
  StoreShape shape = StoreShape::Object;
  size_t cap = 64u << 20;  // a larger file counts as damaged
};

// Reads `path` whole (at most `cap` bytes) and hands the bytes to `decode`,
// which returns "" when it understood all of them, else what is wrong (for
// the log line); an exception it throws counts as damage. The front doors
// below are built on this one. The bytes are followed by at least
// kStoreReadSlack readable bytes of the same buffer, so a parser that reads
// past the end in wide steps can parse them where they are.
inline constexpr size_t kStoreReadSlack = 64;
StoreLoad loadStore(const std::string& path, std::string_view what, size_t cap,
                    const std::function<std::string(std::string_view bytes)>& decode);

// Reads the records of a parsed document. Returns "" when all of it was
// understood, else what is wrong (for the log line). It may keep the
// records read before the damage; a store that cannot use part of a file
// drops them when the load answers Damaged. A JSON type error it throws
// counts as damage.
using StoreDecoder = std::function<std::string(const json& doc)>;

// Reads `path` as one JSON document of the shape `spec` names and hands it to
// `decode`.
StoreLoad loadJSONStore(const std::string& path, const StoreSpec& spec, const StoreDecoder& decode);

// Reads `path` as text into `out` (trimmed of surrounding white space) when
// `valid` accepts it; a text it rejects is damage. `out` is left empty on
// anything but Loaded.
StoreLoad loadTextStore(const std::string& path, std::string_view what, size_t cap,
                        const std::function<bool(std::string_view)>& valid, std::string& out);

// Moves `path` aside as "<path>.corrupt-<UTC>" ("-2", "-3" ... appended when
// that name is taken; an earlier copy is never replaced) and logs
// "<what>: <path> is damaged (<why>); moved aside to <new path>". Returns the
// new path, or "" when the file could not be moved (that is logged too).
std::string moveStoreAside(const std::string& path, std::string_view what, std::string_view why);

}  // namespace util
