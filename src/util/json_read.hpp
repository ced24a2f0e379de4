#pragma once
// The one way to read JSON that comes from outside the process: request
// bodies, WebSocket messages, files on disk, other programs' output.
//
// Copying, encoding and comparing a decoded value recurse once per level of
// nesting, so a value nested a hundred thousand levels deep (a 200 KB body)
// would exhaust any thread's stack long after it was accepted. These readers
// refuse such a value while decoding (the decoder itself keeps its own stack
// on the heap), so nothing recursive ever sees one.
#include <string_view>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace util {

// How deep objects and arrays may nest in a value from outside. Real
// documents stay below a few dozen levels.
inline constexpr int kJsonMaxDepth = 512;
// Our own files and documents carry outside values a few levels down (a
// task's payload inside the fabric store, a client's report inside the
// diagnostics document, an id inside a JSON-RPC reply); reading them back
// allows for that frame. Still far from any stack's end.
inline constexpr int kJsonOwnDocDepth = 2 * kJsonMaxDepth;

// The error text of a value nested deeper than the limit.
inline constexpr const char* kJsonTooDeep = "JSON nested too deeply";

// The whole text as one JSON value (white space around it allowed).
Result<json> jsonRead(std::string_view text, int maxDepth = kJsonMaxDepth);
Result<ordered_json> jsonReadOrdered(std::string_view text, int maxDepth = kJsonMaxDepth);

// The same with a discarded value (`is_discarded()`) for any failure, in
// place of nlohmann's non-throwing parse.
json jsonParse(std::string_view text, int maxDepth = kJsonMaxDepth);
ordered_json jsonParseOrdered(std::string_view text, int maxDepth = kJsonMaxDepth);

// The first JSON value of `body`; bytes after it are ignored (how request
// bodies are read).
Result<json> jsonDecodeFirst(std::string_view body, int maxDepth = kJsonMaxDepth);

// Whether `text` is exactly one well-formed JSON value (white space around
// it allowed) nested at most `maxDepth` levels. Builds nothing.
bool jsonValid(std::string_view text, int maxDepth = kJsonMaxDepth);

}  // namespace util
