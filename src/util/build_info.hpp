#pragma once
// What the build recorded about the tree it was made from (a file the build
// generates; see cmake/build_info.cmake).

namespace util {

// The project's version as the build names it ("0.5.0").
const char* buildVersion();
// `git describe --tags --always --dirty` of the source tree; "" when the
// tree was no git repository or git was missing.
const char* buildDescribe();
// The last commit's time (RFC 3339); "" when unknown.
const char* buildCommitTime();
// Whether the tracked files had no changes against that commit.
bool buildTreeClean();

}  // namespace util
