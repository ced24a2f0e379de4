#pragma once
// Resume points of grown transcripts: the scanner's state where the last
// scan stopped, with checksums proving the bytes before that point are
// unchanged. Kept in "usage_watermarks.json".
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace usage {

class usageScanner;

inline constexpr uint64_t kFNVOffset = 14695981039346656037ull;
uint64_t fnv1a64(std::string_view data, uint64_t h = kFNVOffset);

struct usageWatermark {
  std::string Provider;
  int64_t Size = 0;    // bytes covered when taken
  int64_t MTime = 0;   // Unix nanoseconds
  int64_t Offset = 0;  // just after the last complete line fed
  // The scanner state exactly as hashed into Check. It is written into the
  // file verbatim: re-encoding it could change its bytes and fail every resume.
  std::string State;
  uint64_t Check = 0;
  uint64_t TailSum = 0;  // the up to 256 bytes before Offset
  int64_t TailN = 0;
  uint64_t FragSum = 0;  // the bytes from Offset to Size (the unfinished line)
  int64_t FragN = 0;
};

using WatermarkMap = std::map<std::string, std::shared_ptr<const usageWatermark>>;

inline constexpr size_t kMaxWatermarks = 256;

// After a scan that committed `offset` of a file of `size` bytes; nullopt
// when the state cannot be encoded or a range cannot be read in full.
std::optional<usageWatermark> snapshotUsageWatermark(std::string_view provider, const std::string& path,
                                                     int64_t mtimeNs, int64_t size, int64_t offset,
                                                     const usageScanner& sc);

// Whether a scan of the file (now `size` bytes, modified at `mtimeNs`) may
// resume from `wm`.
bool wmCanResume(const usageWatermark* wm, std::string_view provider, const std::string& path, int64_t size,
                 int64_t mtimeNs);

std::string usageWatermarksPath();
// The "files" map of the watermark file; empty when it is missing, does not
// decode, or has a "v" other than 1. Null entries are dropped.
WatermarkMap loadUsageWatermarks(const std::string& path);
std::string encodeUsageWatermarks(const WatermarkMap& m);
bool persistUsageWatermarks(const WatermarkMap& m);
// Keeps the 256 most recently modified entries (ties by path).
void pruneUsageWatermarks(WatermarkMap& m);

}  // namespace usage
