#pragma once
// The part of the usage document that comes from the cache alone: the sums
// per provider, model and day in the window and the session rows, added up
// one transcript at a time in cache order. The seed adds up the records it
// reads while it still builds the rest (first_doc.hpp).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "usage/file_agg.hpp"
#include "usage/pricing.hpp"
#include "util/clock.hpp"

namespace usage {

// The members of an object the document is building, added in order without
// the search for an existing name that operator[] makes (the names are
// distinct) and with room made once.
class JsonMembers {
 public:
  JsonMembers(nlohmann::ordered_json& o, size_t room) : o_(o.get_ref<nlohmann::ordered_json::object_t&>()) {
    o_.reserve(room);
  }
  void put(const char* k, nlohmann::ordered_json v) { o_.emplace_back(k, std::move(v)); }

 private:
  nlohmann::ordered_json::object_t& o_;
};

// The same members as tokAggJSON but the tier parts, which only the price
// reads.
nlohmann::ordered_json tokJSON(const tokAgg& t);
// The sum in dollars, or null when it is not known.
nlohmann::ordered_json costJSON(bool known, double usd);

// Midnight (UTC) of the day `t` falls on.
util::WallTime midnightUTC(util::WallTime t);

class DocSums {
 public:
  struct ModelAcc {
    int64_t responses = 0;
    bool local = false;
    bool inWindow = false;
    tokAgg window;
  };
  struct DayAcc {
    int64_t tokens = 0;
    double cost = 0;       // of the priced models
    bool priced = false;   // some model of that day had a price
    bool unknown = false;  // some model of that day had none
  };
  struct ProvAcc {
    int64_t sessions = 0;
    int64_t responses = 0;
    std::map<std::string, ModelAcc> models;
    std::map<std::string, DayAcc> days;
  };
  struct SessionRow {
    const fileAgg* agg;
    tokAgg sum;
    bool known;
    double cost;
    // Its place in the order of the rows: newest "last" first (the text
    // orders as its whole seconds), rows without one last, ties in cache
    // order.
    bool noLast;
    int64_t lastSec;
    size_t index;
    bool operator<(const SessionRow& o) const;
  };

  // The window of `days` days up to `now`, transcripts of `filter` only
  // (all when empty). `pricing` outlives the sums.
  DocSums(int days, std::string_view filter, const pricingTable& pricing, util::WallTime now);
  DocSums(const DocSums&) = delete;
  DocSums& operator=(const DocSums&) = delete;

  // The next transcript in cache order; it outlives the sums.
  void add(const fileAgg& a);
  // After the last: keeps the 300 newest session rows, in their order.
  void finish();

  // The cost of a model's tokens at the table's prices; each model name is
  // resolved in the table once.
  pricingTable::Cost cost(std::string_view provider, std::string_view model, const tokAgg& t, bool local);
  // The session rows as the document lists them.
  nlohmann::ordered_json sessionsJSON() const;

  const int days;
  const std::string filter;
  const int64_t windowStartNs;  // the first instant counted
  std::map<std::string, ProvAcc> provs;
  std::vector<SessionRow> sessionRows;
  IsoTime first, last;
  int64_t considered = 0;
  bool anyClaude = false;

 private:
  bool dayInWindow(const std::string& day);

  const pricingTable& pricing_;
  // Day keys and model names repeat across sessions: each is looked at once.
  // The names are the cache's own strings.
  std::unordered_map<std::string_view, bool> dayInWindow_;
  std::unordered_map<std::string_view, const modelPrice*> prices_;
};

}  // namespace usage
