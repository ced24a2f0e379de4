#pragma once
// The usage of one transcript file: who, where, when and how much. Stored in
// "usage_cache.json" with its field names as the keys.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "usage/iso_time.hpp"
#include "usage/tokens.hpp"
#include "util/json_fwd.hpp"

namespace usage {

struct fileAgg {
  std::string Path;
  int64_t MTime = 0;  // Unix nanoseconds when scanned
  int64_t Size = 0;
  std::string Provider;
  std::string SessionID;
  std::string Label;
  std::string Cwd;
  std::string GitBranch;
  std::string Version;
  std::string Model;
  IsoTime First, Last;
  int64_t Responses = 0;
  int64_t MainResp = 0;
  int64_t SideResp = 0;
  // Responses left out because another transcript counted them first (the
  // history a resumed conversation copied).
  int64_t Duplicates = 0;
  bool Local = false;
  bool CostKnown = false;
  std::map<std::string, tokAgg> Models;
  std::map<std::string, int64_t> ModelResp;
  std::map<std::string, std::map<std::string, tokAgg>> Daily;  // day -> model -> tokens

  // Widens [First, Last] to take in `t`; the zero time is ignored.
  void note(const IsoTime& t);
  bool operator==(const fileAgg&) const = default;
};

// The plain members of a fileAgg by their JSON names: the writer and the
// readers of records (fileAggFromJSON, usage_cache_file.cpp) walk these.
template <class T>
struct aggField {
  const char* key;
  T fileAgg::*member;
};
inline constexpr aggField<std::string> kAggTexts[] = {
    {"Path", &fileAgg::Path},       {"Provider", &fileAgg::Provider}, {"SessionID", &fileAgg::SessionID},
    {"Label", &fileAgg::Label},     {"Cwd", &fileAgg::Cwd},           {"GitBranch", &fileAgg::GitBranch},
    {"Version", &fileAgg::Version}, {"Model", &fileAgg::Model},
};
inline constexpr aggField<int64_t> kAggCounts[] = {
    {"MTime", &fileAgg::MTime},       {"Size", &fileAgg::Size},         {"Responses", &fileAgg::Responses},
    {"MainResp", &fileAgg::MainResp}, {"SideResp", &fileAgg::SideResp}, {"Duplicates", &fileAgg::Duplicates},
};
inline constexpr aggField<bool> kAggFlags[] = {{"Local", &fileAgg::Local}, {"CostKnown", &fileAgg::CostKnown}};
inline constexpr aggField<IsoTime> kAggTimes[] = {{"First", &fileAgg::First}, {"Last", &fileAgg::Last}};
// How a time is written: the zero time as "0001-01-01T00:00:00Z".
IsoTime aggTimeFromText(std::string_view text);

// Widens [first, last] to take in `t` (the zero time is ignored).
void noteTime(IsoTime& first, IsoTime& last, const IsoTime& t);

// The model with the largest headline count (ties: the first by name); "".
std::string topModel(std::string_view provider, const std::map<std::string, tokAgg>& models);

json fileAggJSON(const fileAgg& a);
// Appends `s` as a JSON string, as util::jsonQuote writes it. Plain text
// (printable ASCII without quotes, backslashes or the characters made safe
// for HTML) is copied; anything else takes the general encoder.
void appendQuoted(std::string& out, std::string_view s);
// Appends the text util::jsonEncode(fileAggJSON(a)) gives, byte for byte,
// without building the JSON value: a save writes thousands of records.
void appendFileAggJSON(std::string& out, const fileAgg& a);
// Reads what fileAggJSON wrote; nullopt when `j` is not an object or a member
// has the wrong type.
std::optional<fileAgg> fileAggFromJSON(const json& j);

}  // namespace usage
