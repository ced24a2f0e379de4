/*
 * Lets the scan of a grown transcript continue where the last one stopped. A snapshot pairs the
 * scanner's state with hashes of the bytes around the stop point, and the resume check reads those
 * same ranges again and compares them. Snapshots are stored as one JSON object and read back with
 * the state kept byte for byte, because its own hash must still match. A mark that fails a
 * comparison is refused, and a file that doesn't decode yields an empty map.
 */
#include "usage/watermark.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <simdjson.h>

#include "usage/scanner.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/statepaths.hpp"
#include "util/store_file.hpp"

namespace usage {

// Passing an earlier result as `h` continues that hash, so data fed in chunks gives the same sum
// as in one piece. The bytes are taken as unsigned, since a sign-extended one would disturb the
// upper bits.
uint64_t fnv1a64(std::string_view data, uint64_t h) {
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

namespace {

// The defaults are the result for an empty range: the starting hash and a count of 0.
struct RangeSum {
  uint64_t sum = kFNVOffset;
  int64_t n = 0;
};

// Hash of [from, to) of an open file; nullopt when it cannot be read in full.
std::optional<RangeSum> hashRange(int fd, int64_t from, int64_t to) {
  RangeSum r;
  char buf[64 * 1024];
  while (from < to) {
    size_t want = (size_t)std::min<int64_t>(to - from, (int64_t)sizeof buf);
    // A short read is fine: the loop advances by what arrived and carries the hash on.
    ssize_t n = ::pread(fd, buf, want, (off_t)from);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before `to`, so it is now shorter than the range expects.
    if (n <= 0) return std::nullopt;
    r.sum = fnv1a64(std::string_view(buf, (size_t)n), r.sum);
    r.n += n;
    from += n;
  }
  return r;
}

// Closes the descriptor on each return path; a failed open leaves a negative value, which is not
// closed.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<usageWatermark> snapshotUsageWatermark(std::string_view provider, const std::string& path,
                                                     int64_t mtimeNs, int64_t size, int64_t offset,
                                                     const usageScanner& sc) {
  auto state = sc.state();
  if (!state) return std::nullopt;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  // With an offset of 1000 this covers bytes 744 to 999; with an offset of 100 it covers the first
  // 100, and TailN becomes 100.
  auto tail = hashRange(f.fd, std::max<int64_t>(0, offset - 256), offset);
  auto frag = hashRange(f.fd, offset, size);
  if (!tail || !frag) return std::nullopt;
  usageWatermark w;
  w.Provider = std::string(provider);
  w.Size = size;
  w.MTime = mtimeNs;
  w.Offset = offset;
  // Hashed before the next line moves the string out of `state`.
  w.Check = fnv1a64(*state);
  w.State = std::move(*state);
  w.TailSum = tail->sum;
  w.TailN = tail->n;
  w.FragSum = frag->sum;
  w.FragN = frag->n;
  return w;
}

bool wmCanResume(const usageWatermark* wm, std::string_view provider, const std::string& path, int64_t size,
                 int64_t mtimeNs) {
  if (!wm || wm->Provider != provider) return false;
  // Only a file that grew qualifies, so an equal size is refused. An unchanged modification time
  // passes, an earlier one does not.
  if (!(wm->Size < size) || mtimeNs < wm->MTime) return false;
  // Keeps both ranges below well formed; an offset past the size would make the second one empty.
  if (wm->Offset < 0 || wm->Offset > wm->Size) return false;
  // Checked before the file is opened, so a state altered in storage is refused without reading
  // the transcript.
  if (fnv1a64(wm->State) != wm->Check) return false;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return false;
  // The 256 must equal the one used when the snapshot was taken, or the counts differ for larger
  // offsets and those resumes are refused.
  auto tail = hashRange(f.fd, std::max<int64_t>(0, wm->Offset - 256), wm->Offset);
  if (!tail || tail->n != wm->TailN || tail->sum != wm->TailSum) return false;
  // Ends at the old size, not the new one, so appended bytes don't matter. With offset 1000, old
  // size 1040 and a file now of 5000 bytes, it hashes 1000 to 1039.
  auto frag = hashRange(f.fd, wm->Offset, wm->Size);
  return frag && frag->n == wm->FragN && frag->sum == wm->FragSum;
}

std::string usageWatermarksPath() { return util::joinPath(util::baseStateDir(), "usage_watermarks.json"); }

std::string encodeUsageWatermarks(const WatermarkMap& m) {
  std::string out = "{\"v\":1,\"files\":{";
  bool first = true;
  for (const auto& [path, w] : m) {
    if (!w) continue;
    if (!first) out += ',';
    first = false;
    out += util::jsonQuote(path);
    out += ":{\"provider\":" + util::jsonQuote(w->Provider);
    out += ",\"size\":" + std::to_string(w->Size);
    out += ",\"mtime\":" + std::to_string(w->MTime);
    out += ",\"offset\":" + std::to_string(w->Offset);
    out += ",\"state\":";
    // Spliced in unquoted, as it is JSON already. An empty state becomes null to keep the document
    // valid, and reading skips null, which leaves the state empty again.
    out += w->State.empty() ? "null" : w->State;
    out += ",\"check\":" + std::to_string(w->Check);
    out += ",\"tailSum\":" + std::to_string(w->TailSum);
    out += ",\"tailN\":" + std::to_string(w->TailN);
    out += ",\"fragSum\":" + std::to_string(w->FragSum);
    out += ",\"fragN\":" + std::to_string(w->FragN);
    out += '}';
  }
  out += "}}";
  return out;
}

bool persistUsageWatermarks(const WatermarkMap& m) {
  return util::writeFileAtomic(usageWatermarksPath(), encodeUsageWatermarks(m), 0600).has_value();
}

namespace {

namespace od = simdjson::ondemand;

// Absent or null fields keep their defaults and unknown keys are ignored, but one known field of
// the wrong type fails the whole mark.
bool readWatermark(od::object o, usageWatermark& w) {
  for (auto fr : o) {
    od::field f;
    std::string_view k;
    if (std::move(fr).get(f) || f.unescaped_key().get(k)) return false;
    od::value v = f.value();
    od::json_type t;
    if (v.type().get(t)) return false;
    if (t == od::json_type::null) continue;
    if (k == "provider") {
      std::string_view s;
      if (v.get_string().get(s)) return false;
      w.Provider.assign(s);
    } else if (k == "state") {
      // Kept as the exact bytes of the file, which are the bytes hashed.
      od::object so;
      std::string_view raw;
      if (t != od::json_type::object || v.get_object().get(so) || so.raw_json().get(raw)) return false;
      w.State.assign(raw);
    } else if (k == "size" || k == "mtime" || k == "offset" || k == "tailN" || k == "fragN") {
      int64_t n;
      if (v.get_int64().get(n)) return false;
      (k == "size" ? w.Size : k == "mtime" ? w.MTime : k == "offset" ? w.Offset : k == "tailN" ? w.TailN : w.FragN) = n;
    } else if (k == "check" || k == "tailSum" || k == "fragSum") {
      // Hashes use all 64 bits, so a signed read would refuse values from 2^63 up.
      uint64_t n;
      if (v.get_uint64().get(n)) return false;
      (k == "check" ? w.Check : k == "tailSum" ? w.TailSum : w.FragSum) = n;
    }
  }
  return true;
}

}  // namespace

namespace {

// Decodes the file's bytes into `files`; "" when they are all understood, else
// what is wrong. `files` stays empty for another build's version.
std::string decodeWatermarks(std::string_view bytes, WatermarkMap& files) {
  const std::string bad = "not a watermark file";
  // The parser reads a little past the end of its input, so the bytes are copied into a padded
  // buffer. The copy must outlive the parsing.
  simdjson::padded_string text(bytes);
  od::parser parser;
  od::document doc;
  od::object root;
  if (parser.iterate(text).get(doc) || doc.get_object().get(root)) return bad;
  // Collected apart from `files`, so an error halfway through leaves the caller's map untouched.
  WatermarkMap out;
  bool haveFiles = false;
  int64_t version = 0;
  for (auto fr : root) {
    od::field f;
    std::string_view k;
    if (std::move(fr).get(f) || f.unescaped_key().get(k)) return bad;
    od::value v = f.value();
    od::json_type t;
    if (v.type().get(t)) return bad;
    if (k == "v") {
      if (t == od::json_type::null) continue;
      if (v.get_int64().get(version)) return bad;
    } else if (k == "files") {
      if (t == od::json_type::null) continue;
      od::object fo;
      if (v.get_object().get(fo)) return bad;
      haveFiles = true;
      for (auto er : fo) {
        od::field e;
        std::string_view path;
        if (std::move(er).get(e) || e.unescaped_key().get(path)) return bad;
        std::string key(path);
        od::value ev = e.value();
        od::json_type et;
        if (ev.type().get(et)) return bad;
        if (et == od::json_type::null) continue;
        od::object wo;
        if (ev.get_object().get(wo)) return bad;
        usageWatermark w;
        if (!readWatermark(wo, w)) return bad;
        out[key] = std::make_shared<const usageWatermark>(std::move(w));
      }
    }
  }
  // Another build's version is no damage: its files are scanned afresh.
  if (version == 1 && haveFiles) files = std::move(out);
  return "";
}

}  // namespace

WatermarkMap loadUsageWatermarks(const std::string& path) {
  WatermarkMap files;
  auto load = util::loadStore(path, "usage watermarks", 1u << 30,
                              [&](std::string_view bytes) { return decodeWatermarks(bytes, files); });
  if (load != util::StoreLoad::Loaded) return {};
  return files;
}

void pruneUsageWatermarks(WatermarkMap& m) {
  if (m.size() <= kMaxWatermarks) return;
  std::vector<std::pair<int64_t, std::string>> order;
  order.reserve(m.size());
  // A null entry gets the lowest possible time, which sorts it last and makes it the first to go.
  for (const auto& [path, w] : m) order.emplace_back(w ? w->MTime : INT64_MIN, path);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  // With 300 entries, positions 256 to 299 are erased, which are the 44 oldest.
  for (size_t i = kMaxWatermarks; i < order.size(); ++i) m.erase(order[i].second);
}

}  // namespace usage
