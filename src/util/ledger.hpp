#pragma once
// JSON-lines ledgers: append-only files of one compact JSON object per line,
// rotated into one older generation (".1") once they pass 8 MiB. Every
// append and rotation of every ledger runs under one process-wide lock, so
// lines never interleave and a rotation never races an append.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "util/json_fwd.hpp"

namespace util {

inline constexpr uint64_t kLedgerRotateBytes = 8ull << 20;  // 8,388,608

// Appends `v` as one JSON line to `path`, creating the folder (0700) and the
// file (0600) when missing. Never fails the caller: errors are logged.
void appendJSONLSync(const std::string& path, const json& v);
void appendJSONLSync(const std::string& path, const ordered_json& v);

// The older generation's path: ".1" before the extension of the last path
// element, or appended when it has none (run_ledger.jsonl -> run_ledger.1.jsonl).
std::string rotatedLedgerPath(std::string_view path);

// The process-wide ledger lock, for the few callers that must not race an
// append or rotation (erasing or trimming a ledger). Never held by the
// append functions' callers.
std::mutex& ledgerLock();

// Rewrites the ledger at `path` keeping the lines for which `keep` is true,
// without holding the ledger lock over the rewrite: the file is read and the
// kept lines written to a temporary file outside the lock; the lock is taken
// again only to copy the lines appended meanwhile (kept as they are) and to
// rename the copy over the file. When the file was replaced meanwhile (a
// rotation), nothing changes. A file left empty is removed. Rewrites of
// every ledger are serialised among themselves. `keep` runs without any lock
// and is not asked about blank lines, which go with a rewrite but never
// cause one. Returns how many lines were dropped, or -1 when the file was
// replaced meanwhile (a rotation moved its lines to the older generation)
// and nothing changed.
int rewriteLedger(const std::string& path, const std::function<bool(std::string_view line)>& keep);

// Calls `fn` with every line (newline included) of the older generation,
// then of the current file. Takes no lock.
void scanLedgerLines(const std::string& path, const std::function<void(std::string_view)>& fn);

}  // namespace util
