#include "fabric/fabric_quick_read.hpp"

#include <simdjson.h>

#include <cstdint>
#include <optional>

namespace fabric {

namespace {

namespace dom = simdjson::dom;

// Far deeper than any real record, and well inside what the careful reader
// allows, so a record it refuses as too deep never gets this far.
constexpr size_t kQuickDepth = 256;

dom::parser& parser() {
  thread_local dom::parser p;
  return p;
}

bool quickParse(std::string_view text, dom::element& out) {
  dom::parser& p = parser();
  if (p.max_depth() != kQuickDepth && p.allocate(1 << 16, kQuickDepth)) return false;
  return !p.parse(text.data(), text.size(), true).get(out);
}

// How a member is read: text (or null), a list of texts (or null), or its
// raw JSON text as it stands in the record (null for none).
enum class QuickKind : uint8_t { Str, List, Raw };

struct QuickMember {
  std::string_view name;
  QuickKind kind;
  std::string_view* str = nullptr;
  std::vector<std::string_view>* list = nullptr;
};

// Reads the members of `text` named in `members` (at most 16); false for
// anything the careful reader may judge otherwise.
template <size_t N>
bool quickRecord(std::string_view text, const quickRawMembers& raw, QuickMember (&members)[N]) {
  static_assert(N <= 16);
  dom::element doc;
  dom::object o;
  if (!quickParse(text, doc) || doc.get_object().get(o)) return false;
  for (auto& m : members) {
    if (m.str) *m.str = {};
    if (m.list) m.list->clear();
  }
  uint32_t seen = 0, raws = 0;
  size_t next = 0;  // members usually come in the order listed: look there first
  for (auto field : o) {
    size_t i = next, tried = 0;
    while (tried < N && field.key != members[i].name) {
      i = i + 1 == N ? 0 : i + 1;
      ++tried;
    }
    if (tried == N) continue;  // a member nobody reads
    next = i + 1 == N ? 0 : i + 1;
    // Which duplicate counts is the careful reader's call.
    if (seen & (1u << i)) return false;
    seen |= 1u << i;
    const QuickMember& m = members[i];
    if (field.value.is_null()) continue;
    switch (m.kind) {
      case QuickKind::Str: {
        std::string_view v;
        if (field.value.get_string().get(v)) return false;
        *m.str = v;
        break;
      }
      case QuickKind::List: {
        dom::array a;
        if (field.value.get_array().get(a)) return false;
        for (auto item : a) {
          std::string_view v;
          if (item.get_string().get(v)) return false;
          m.list->emplace_back(v);
        }
        break;
      }
      case QuickKind::Raw: raws |= 1u << i; break;
    }
  }
  // Raw members as the bytes they are in the record, as the caller found
  // them; one it could not find (a name written with escapes, say) is the
  // careful reader's.
  for (size_t i = 0; i < N; ++i) {
    if (!(raws & (1u << i))) continue;
    auto v = members[i].name == "payload" ? raw.payload : raw.result;
    if (!v) return false;
    *members[i].str = *v;
  }
  return true;
}

}  // namespace

bool quickReadTask(std::string_view text, const quickRawMembers& raw, quickTask& t) {
  using F = packedTask::Field;
  auto& f = t.fields;
  QuickMember members[] = {{"id", QuickKind::Str, &f[F::ID]},
                           {"app_id", QuickKind::Str, &f[F::AppID]},
                           {"type", QuickKind::Str, &f[F::Type]},
                           {"target", QuickKind::Str, &f[F::Target]},
                           {"payload", QuickKind::Raw, &f[F::Payload]},
                           {"status", QuickKind::Str, &f[F::Status]},
                           {"result", QuickKind::Raw, &f[F::Result]},
                           {"evidence_ids", QuickKind::List, nullptr, &t.evidenceIDs},
                           {"run_id", QuickKind::Str, &f[F::RunID]},
                           {"idempotency_key", QuickKind::Str, &f[F::IdempotencyKey]},
                           {"request_sha256", QuickKind::Str, &f[F::RequestSHA256]},
                           {"created_at", QuickKind::Str, &f[F::CreatedAt]},
                           {"updated_at", QuickKind::Str, &f[F::UpdatedAt]}};
  return quickRecord(text, raw, members);
}

bool quickReadEvidence(std::string_view text, const quickRawMembers& raw, quickEvidence& f) {
  using F = packedEvidence::Field;
  QuickMember members[] = {{"id", QuickKind::Str, &f[F::ID]},
                           {"app_id", QuickKind::Str, &f[F::AppID]},
                           {"task_id", QuickKind::Str, &f[F::TaskID]},
                           {"kind", QuickKind::Str, &f[F::Kind]},
                           {"payload", QuickKind::Raw, &f[F::Payload]},
                           {"sha256", QuickKind::Str, &f[F::SHA256]},
                           {"idempotency_key", QuickKind::Str, &f[F::IdempotencyKey]},
                           {"created_at", QuickKind::Str, &f[F::CreatedAt]}};
  return quickRecord(text, raw, members);
}

bool quickReadJournalLine(std::string_view line, std::string& section, std::string& text) {
  dom::element doc;
  dom::array a;
  if (!quickParse(line, doc) || doc.get_array().get(a) || a.size() != 2) return false;
  std::string_view s, t;
  if (a.at(0).get_string().get(s) || a.at(1).get_string().get(t)) return false;
  section.assign(s);
  text.assign(t);
  return true;
}

void quickReadRelease() { parser() = dom::parser(); }

}  // namespace fabric
