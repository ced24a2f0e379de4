#pragma once
// The token-count records of the transcript scanners, each described by one
// table of (JSON key, member) pairs, so reading a transcript line and saving
// or loading a scanner's state name every count once.
#include <cstddef>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/json_fwd.hpp"

namespace usage {

template <class T>
using CountFields = std::pair<const char*, int64_t T::*>;

// The record as a JSON object holding every count of the table.
template <class T, size_t N>
json countsJSON(const T& rec, const CountFields<T> (&fields)[N]) {
  json j = json::object();
  for (const auto& [name, member] : fields) j[name] = rec.*member;
  return j;
}

// Reads a saved object's counts into `rec`; missing and null members leave
// theirs. False when a count is not an integer that fits a signed 64 bits.
template <class T, size_t N>
bool countsFromJSON(const json& j, const CountFields<T> (&fields)[N], T& rec) {
  for (const auto& [name, member] : fields) {
    json::const_iterator v = j.find(name);
    if (v == j.end() || v->is_null()) continue;
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > (uint64_t)INT64_MAX)) return false;
    rec.*member = v->get<int64_t>();
  }
  return true;
}

}  // namespace usage
