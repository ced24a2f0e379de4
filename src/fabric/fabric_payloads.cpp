/*
 * Decodes a task's payload text in two steps: payloadObject parses it and settles that there is an
 * object to read, then each decoder copies the members it knows into a plain struct. A string
 * member with no value comes out empty and a missing number as 0, so callers cannot tell absent
 * from empty.
 */
#include "fabric/fabric_payloads.hpp"

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace fabric {

namespace {

// The payload as an object (null as an empty one); nullopt otherwise.
std::optional<nlohmann::json> payloadObject(std::string_view raw) {
  try {
    // A std::exception thrown by the read or by value() ends as nullopt in the catch below.
    auto doc = util::jsonRead(raw).value();
    if (doc.is_null()) return nlohmann::json::object();
    if (!doc.is_object()) return std::nullopt;
    return doc;
  } catch (const std::exception&) { return std::nullopt; }
}

}  // namespace

std::optional<fabricHarnessPayload> decodeHarnessPayload(std::string_view raw) {
  auto o = payloadObject(raw);
  if (!o) return std::nullopt;
  try {
    fabricHarnessPayload p;
    p.HarnessID = util::jstr(*o, "harness_id").value_or("");
    p.Model = util::jstr(*o, "model").value_or("");
    p.Task = util::jstr(*o, "task").value_or("");
    p.Workspace = util::jstr(*o, "workspace").value_or("");
    p.Title = util::jstr(*o, "title").value_or("");
    return p;
  } catch (const util::JsonTypeError&) { return std::nullopt; }
}

std::optional<researchBundlePayload> decodeResearchPayload(std::string_view raw) {
  auto o = payloadObject(raw);
  if (!o) return std::nullopt;
  try {
    researchBundlePayload p;
    p.SchemaVersion = util::jstr(*o, "schema_version").value_or("");
    p.Query = util::jstr(*o, "query").value_or("");
    p.MaxSteps = util::jint(*o, "max_steps").value_or(0);
    // Absent, null and [] all leave Sources empty. One item that is not text, as in ["a", 3],
    // rejects the whole payload.
    if (const auto* src = util::jfield(*o, "sources"); src && !src->is_null()) {
      if (!src->is_array()) return std::nullopt;
      for (const auto& v : *src) {
        if (!v.is_string()) return std::nullopt;
        p.Sources.push_back(v.get<std::string>());
      }
    }
    return p;
  } catch (const util::JsonTypeError&) { return std::nullopt; }
}

}  // namespace fabric
