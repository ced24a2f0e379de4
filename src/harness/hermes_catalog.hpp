#pragma once
// Hermes providers and their models, read from the files Hermes keeps on
// this PC (its configuration, its provider model cache and its model
// metadata cache), rebuilt at most every 120 s.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/manifest.hpp"
#include "util/json_fwd.hpp"

namespace harness {

struct HermesModelEntry {
  std::string ID;
  std::string Label;
  std::vector<std::string> EffortLevels;
  std::string DefaultEffort;
  bool operator==(const HermesModelEntry&) const = default;
};

struct HermesProviderGroup {
  std::string ID;
  std::string Label;
  std::vector<HermesModelEntry> Models;
  std::string DefaultModel;
  std::string AuthMode;
};
ordered_json hermesGroupJSON(const HermesProviderGroup& g);

std::string hermesDir();
std::string hermesConfigPath();
std::string hermesCachePath();
std::string hermesModelsDevCachePath();

// How long a caller waits for the very first list before it is told the list
// is still loading (never that Hermes has no provider).
inline constexpr std::chrono::seconds kHermesFirstListWait{5};

// While another thread builds the very first list, waits a few seconds for
// it; `loading` (when given) says the list still was not there after that.
std::vector<HermesProviderGroup> hermesProviderModels(bool* loading = nullptr);
// While the very first list is being built, queues `ready` to be called
// (on the building thread) when that build ends, and answers true; false
// when a list exists or none is being built. For replies that wait for the
// list without holding a thread.
bool hermesAwaitFirstList(std::function<void()> ready);
// Within its scope the calling thread never waits for the first list (it
// is told `loading` at once).
class HermesNoWait {
 public:
  HermesNoWait();
  ~HermesNoWait();
  HermesNoWait(const HermesNoWait&) = delete;
  HermesNoWait& operator=(const HermesNoWait&) = delete;

 private:
  bool was_;
};
std::vector<HermesProviderGroup> hermesCustomProviders();
// (auth mode, usable) of a provider of the model cache.
std::pair<std::string, bool> hermesCachedProviderAuth(std::string_view id);
std::string hermesDefaultEffort(const std::vector<std::string>& levels);
std::string hermesModelLabel(std::string_view id);
std::string hermesProviderSlug(std::string_view name);
// The provider that offers a model, from the groups and fixed fallbacks.
std::string hermesResolveProvider(std::string_view model);
void hydrateHermesCatalog(HarnessAdapterManifest& m);

// Tests: forget both memos; callers waiting for the first list now.
void resetHermesCatalogForTest();
size_t hermesListWaitersForTest();

}  // namespace harness
