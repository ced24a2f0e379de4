#pragma once
// The payloads of the task types the agent runs itself, decoded from a
// task's stored payload text: members matched without regard to case,
// unknown members ignored, a member of the wrong type an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fabric {

struct fabricHarnessPayload {
  std::string HarnessID;  // "harness_id"
  std::string Model;      // "model"
  std::string Task;       // "task"
  std::string Workspace;  // "workspace"
  std::string Title;      // "title"
};

struct researchBundlePayload {
  std::string SchemaVersion;         // "schema_version"
  std::string Query;                 // "query"
  std::vector<std::string> Sources;  // "sources"
  int64_t MaxSteps = 0;              // "max_steps"
};

// nullopt when the text is not JSON, or neither an object nor null, or a
// member has the wrong type. Null decodes as the empty payload.
std::optional<fabricHarnessPayload> decodeHarnessPayload(std::string_view raw);
std::optional<researchBundlePayload> decodeResearchPayload(std::string_view raw);

}  // namespace fabric
