#pragma once
// The usage document of GET "/api/usage": totals, one row per provider with
// its models, list-price cost and rate-limit windows, the newest sessions, a
// daily series, the price table in force and warnings.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http.hpp"
#include "usage/iso_time.hpp"
#include "usage/pricing.hpp"
#include "usage/quota.hpp"
#include "usage/usage_cache.hpp"
#include "util/clock.hpp"

namespace usage {

// An integer text clamped into [lo, hi]; empty or not an integer: `def`.
int clampDays(std::string_view text, int def, int lo, int hi);
// "" for the zero time, else UTC RFC 3339 with seconds.
std::string tstr(const IsoTime& t);
// "glm", "hermes" (gemma, qwen), "grok", or "" for other models.
std::string hermesProviderKey(std::string_view model);

// The document from the given cache (null while building) and table; loads
// the quota snapshots. The maps are immutable snapshots: no lock is needed.
nlohmann::ordered_json buildUsageDoc(int days, std::string_view provider, bool building, const AggMap* cache,
                                     const pricingTable& pricing, util::WallTime now);
// Adds the token counts Hermes reports in its quota file to the document.
void mergeHermesUsage(nlohmann::ordered_json& doc, const std::map<std::string, quotaOut>& quotas, int days,
                      util::WallTime now);

// The document of this moment, starting a cache refresh when one is due.
nlohmann::ordered_json scanUsage(int days, std::string_view provider);

// The same document encoded as the reply's body (gzip-compressed when
// `gzip`); the encoding is kept and reused while only the time differs, and
// the body itself is shared by every request answered within one second.
std::shared_ptr<const std::string> sharedUsageBody(int days, std::string_view provider, bool gzip);
std::string usageBody(int days, std::string_view provider, bool gzip);
// Encodes the default document of the published cache ahead of the first
// request (after a start, once the saved cache is read).
void warmUsageBody();

// "usage_document.bin" in the base state folder: the default document of the
// saved cache, kept beside it for the first request after a start.
std::string usageDocumentPath();
// Writes the default document of `cache`, which the cache file holds now
// (each save of the cache is followed by one; nothing is written while
// what it would hold is already there). Its path when it wrote it; without
// `flushFolder`, the caller flushes the folder to make the rename durable.
std::optional<std::string> saveUsageDocument(const std::shared_ptr<const AggMap>& cache, bool flushFolder = true);
// Reads that file back, when it was built from the cache file as it is now,
// and offers it to requests; whether it did.
bool offerSavedUsageDocument();
void dropSavedUsageDocument();
// The offered document as the reply's body, while it is what a request for
// `days` and `provider` would get from the saved cache now (the same price
// table, day and quota snapshots); nullopt otherwise.
std::optional<std::string> savedUsageBody(int days, std::string_view provider, bool gzip);

// GET "/api/usage?days=&provider=".
void handleUsage(net::ResponseWriter& w, net::Request& r);

}  // namespace usage
