#pragma once
// Staging a verified update for the outside bootstrap supervisor: the
// artifact and its manifest are copied into "updates/versions/<version>"
// of the state folder, verified again there, and "updates/next.json" asks
// the supervisor to switch to it (or back to an earlier staged version).
// The agent never replaces its own executable.
#include <sys/types.h>
#include <functional>
#include <string>
#include <string_view>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace ops {

struct updateRequest {
  int schema = 1;
  std::string action;  // "activate" or "rollback"
  std::string version;
  std::string manifest_path;
  std::string requested_at;
  std::string state = "verified_waiting_for_bootstrap";

  ordered_json toJSON() const;
};

// Copies `src` to `dst`, which must not exist yet, with exactly `mode`; the
// copy is flushed to disk. A failure after `dst` was created removes it.
// The source is a regular file opened without following a link.
util::Status copyExclusive(const std::string& src, const std::string& dst, mode_t mode);
// The same from an open descriptor (positioned reads from its start) of
// exactly `size` bytes: a source of another length is an error.
util::Status copyFdExclusive(int src, const std::string& srcName, int64_t size, const std::string& dst, mode_t mode);

// Writes the request (two-space indentation) through "next-*.tmp" beside
// `path` and a rename; the previous file stays on failure.
util::Status writeUpdateRequest(const std::string& path, const updateRequest& req);

// `afterVerify` (tests only) runs between the check of the manifest and
// artifact and the staging of what was checked (to change the names in that
// window); empty: nothing runs.
util::Result<updateRequest> stageSignedUpdate(const std::string& manifestPath, std::string_view pinnedKey,
                                              std::string_view channel, const std::string& baseStateDir,
                                              const std::function<void()>& afterVerify = {});
util::Result<updateRequest> requestSignedRollback(const std::string& version, std::string_view pinnedKey,
                                                  std::string_view channel, const std::string& baseStateDir);

// "updates/versions" and "updates/next.json" below the base state folder.
std::string updateVersionsDir(const std::string& baseStateDir);
std::string updateRequestPath(const std::string& baseStateDir);

}  // namespace ops
