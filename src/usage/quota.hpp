#pragma once
// Rate-limit snapshots that outside tools drop as "quota_<provider>.json"
// into the quota folders, normalised, with the last good one of each provider
// kept in memory and every change appended to "quota_history.jsonl".
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace usage {

struct quotaWindowOut {
  std::string Window;
  std::string Label;
  std::optional<double> UsedPercentage;
  std::string ResetsAt;
  bool Expired = false;
};

struct quotaOut {
  std::string Provider;
  bool Subscription = false;
  bool SelfHosted = false;
  std::string Plan, DisplayName, CapturedAt, Source;
  std::vector<quotaWindowOut> Windows;  // written as null when empty
  nlohmann::json HermesDaily;           // day -> model -> counts; never written
};

nlohmann::ordered_json quotaOutJSON(const quotaOut& q);
// Decodes what quotaOutJSON wrote (the history's snapshots); nullopt when
// it does not decode.
std::optional<quotaOut> quotaOutFromJSON(const nlohmann::json& j);

// QUORVEL_BETA_QUOTA_DIR alone when set, else the base state folder and its
// "quota" subfolder.
std::vector<std::string> quotaDirs();
// "quota_history.jsonl" in the first quota folder.
std::string quotaHistoryPath();

// A snapshot, or none when the bytes do not decode or give no window (and
// are not self-hosted). `name` is the provider from the file name.
std::optional<quotaOut> parseQuotaFile(std::string_view bytes, std::string_view name);
// Every provider's snapshot (the newer file wins; an unreadable one keeps the
// last good snapshot of this process), recording changes in the history.
std::map<std::string, quotaOut> loadQuotas();
void recordQuotaHistory(const std::map<std::string, quotaOut>& snaps);

void resetQuotaStateForTest();

}  // namespace usage
