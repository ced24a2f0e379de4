#include "fabric/fabric_codec.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "fabric/fabric_json.hpp"
#include "fabric/fabric_packed.hpp"
#include "fabric/fabric_quick_read.hpp"
#include "util/json_read.hpp"
#include "util/strings.hpp"
#include "util/thread_guard.hpp"

namespace fabric {

namespace {

// Where a record's text goes: into a string, or only counted.
struct TextOut {
  std::string& s;
  void add(std::string_view v) { s.append(v); }
  void str(std::string_view v) { appendJSONString(s, v); }
};
struct SizeOut {
  uint64_t n = 0;
  void add(std::string_view v) { n += v.size(); }
  void str(std::string_view v) { n += jsonStringSize(v); }
};

// Builds one record of the file: members at six spaces, the record's own
// braces at four (its place inside a top-level map).
template <class Out>
class RecordWriter {
 public:
  RecordWriter(Out& out, std::string_view key) : out_(out) {
    out_.add("    ");
    out_.str(key);
    out_.add(": {");
  }
  void str(const char* name, std::string_view v) {
    begin(name);
    out_.str(v);
  }
  void optStr(const char* name, std::string_view v) {
    if (!v.empty()) str(name, v);
  }
  void raw(const char* name, std::string_view v) {
    begin(name);
    out_.add(util::trimSpace(v));
  }
  // `n` strings, the i-th from `at(i)`.
  template <class At>
  void list(const char* name, size_t n, At at) {
    begin(name);
    if (n == 0) {
      out_.add("[]");
      return;
    }
    out_.add("[");
    for (size_t i = 0; i < n; ++i) {
      out_.add(i ? ",\n        " : "\n        ");
      out_.str(at(i));
    }
    out_.add("\n      ]");
  }
  void list(const char* name, const std::vector<std::string>& v) {
    list(name, v.size(), [&](size_t i) { return std::string_view(v[i]); });
  }
  void boolean(const char* name, bool v) {
    begin(name);
    out_.add(v ? "true" : "false");
  }
  void end() { out_.add(first_ ? "}" : "\n    }"); }

 private:
  void begin(const char* name) {
    out_.add(first_ ? "\n      \"" : ",\n      \"");
    first_ = false;
    out_.add(name);
    out_.add("\": ");
  }
  Out& out_;
  bool first_ = true;
};

template <class Out>
void writeTask(Out& out, const packedTask& t) {
  RecordWriter w(out, t.id());
  w.str("id", t.id());
  w.str("app_id", t.appID());
  w.str("type", t.type());
  w.optStr("target", t.target());
  w.raw("payload", t.payload().empty() ? "null" : t.payload());
  w.str("status", t.status());
  if (!t.result().empty()) w.raw("result", t.result());
  if (t.evidenceCount()) w.list("evidence_ids", t.evidenceCount(), [&](size_t i) { return t.evidenceID(i); });
  w.optStr("run_id", t.runID());
  w.optStr("idempotency_key", t.idempotencyKey());
  w.optStr("request_sha256", t.requestSHA256());
  w.str("created_at", t.createdAt());
  w.str("updated_at", t.updatedAt());
  w.end();
}

template <class Out>
void writeEvidence(Out& out, const packedEvidence& e) {
  RecordWriter w(out, e.id());
  w.str("id", e.id());
  w.str("app_id", e.appID());
  w.optStr("task_id", e.taskID());
  w.str("kind", e.kind());
  w.raw("payload", e.payload().empty() ? "null" : e.payload());
  w.str("sha256", e.sha256());
  w.optStr("idempotency_key", e.idempotencyKey());
  w.str("created_at", e.createdAt());
  w.end();
}

}  // namespace

std::string encodeApp(const fabricApp& a) {
  std::string text;
  TextOut out{text};
  RecordWriter w(out, a.AppID);
  w.str("app_id", a.AppID);
  w.str("name", a.Name);
  w.str("version", a.Version);
  w.str("public_key", a.PublicKey);
  w.list("capabilities", a.Capabilities);
  w.str("registered_at", a.RegisteredAt);
  w.end();
  return text;
}

std::string encodeGrant(const fabricGrant& g) {
  std::string text;
  TextOut out{text};
  RecordWriter w(out, g.ID);
  w.str("id", g.ID);
  w.str("app_id", g.AppID);
  w.list("capabilities", g.Capabilities);
  w.str("token_hash", g.TokenHash);
  w.str("created_at", g.CreatedAt);
  w.str("expires_at", g.ExpiresAt);
  if (g.Revoked) w.boolean("revoked", true);
  w.end();
  return text;
}

void appendTaskText(std::string& text, const packedTask& t) {
  TextOut out{text};
  writeTask(out, t);
}

void appendEvidenceText(std::string& text, const packedEvidence& e) {
  TextOut out{text};
  writeEvidence(out, e);
}

namespace {

uint64_t taskTextSize(const packedTask& t) {
  SizeOut out;
  writeTask(out, t);
  return out.n;
}

uint64_t evidenceTextSize(const packedEvidence& e) {
  SizeOut out;
  writeEvidence(out, e);
  return out.n;
}

}  // namespace

fabricTaskDraft draftTask(const fabricTask& t) {
  auto rec = std::make_shared<packedTask>(t);
  std::string text;
  text.reserve(t.Payload.size() + t.Result.size() + 512);
  appendTaskText(text, *rec);
  rec->fileBytes = text.size();
  return {std::move(rec), std::move(text)};
}

fabricEvidenceDraft draftEvidence(const fabricEvidence& e) {
  auto rec = std::make_shared<packedEvidence>(e);
  std::string text;
  text.reserve(e.Payload.size() + 512);
  appendEvidenceText(text, *rec);
  rec->fileBytes = text.size();
  return {std::move(rec), std::move(text)};
}

namespace {

// Decoding keeps every value of the expected type and notes each one that is
// not, so the caller can keep the original file.
struct Decoder {
  bool damaged = false;
  std::string_view text;  // the record's own text, for its raw members

  std::string str(const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return "";
    if (!it->is_string()) {
      damaged = true;
      return "";
    }
    return it->get<std::string>();
  }
  // The member's text as it stands in the record.
  std::string raw(const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return "";
    auto v = rawMember(text, k);
    if (!v) {
      damaged = true;
      return "";
    }
    return std::string(*v);
  }
  std::vector<std::string> list(const nlohmann::json& o, const char* k) {
    std::vector<std::string> out;
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return out;
    if (!it->is_array()) {
      damaged = true;
      return out;
    }
    for (const auto& v : *it) {
      if (v.is_string()) out.push_back(v.get<std::string>());
      else damaged = true;
    }
    return out;
  }
  bool boolean(const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
      damaged = true;
      return false;
    }
    return it->get<bool>();
  }
};

constexpr fabricSection kSections[] = {fabricSection::Apps, fabricSection::Grants, fabricSection::Tasks,
                                       fabricSection::Evidence};

}  // namespace

std::string storeText(const fabricStoreTexts& t) {
  std::string out;
  size_t guess = 64;
  for (const auto* list : {&t.apps, &t.grants})
    for (const auto& r : *list) guess += r.size() + 2;
  for (const auto& r : t.tasks) guess += r->fileBytes + 2;
  for (const auto& r : t.evidence) guess += r->fileBytes + 2;
  out.reserve(guess);
  auto section = [&](const char* name, const auto& records, bool first, auto&& write) {
    out += first ? "{\n  \"" : ",\n  \"";
    out += name;
    out += "\": {";
    bool any = false;
    for (const auto& r : records) {
      out += any ? ",\n" : "\n";
      any = true;
      write(r);
    }
    out += any ? "\n  }" : "}";
  };
  auto text = [&](const std::string& r) { out += r; };
  section("apps", t.apps, true, text);
  section("grants", t.grants, false, text);
  if (!t.tasks.empty()) section("tasks", t.tasks, false, [&](const taskRecord& r) { appendTaskText(out, *r); });
  if (!t.evidence.empty())
    section("evidence", t.evidence, false, [&](const evidenceRecord& r) { appendEvidenceText(out, *r); });
  out += "\n}";
  return out;
}

const char* sectionName(fabricSection s) {
  switch (s) {
    case fabricSection::Apps: return "apps";
    case fabricSection::Grants: return "grants";
    case fabricSection::Tasks: return "tasks";
    case fabricSection::Evidence: return "evidence";
  }
  return "";
}

std::optional<fabricSection> sectionNamed(std::string_view name) {
  for (auto s : kSections)
    if (name == sectionName(s)) return s;
  return std::nullopt;
}

namespace {

// The raw members of a record (its text an object) as they stand in it,
// found the way rawMember finds them: the last one of each name.
bool findRawMembers(std::string_view text, size_t& i, quickRawMembers& raw) {
  raw = {};
  return walkMembers(text, i, [&](const std::string& name, size_t& at) {
    size_t start = at;
    if (!skipJSONValue(text, at)) return false;
    if (name == "payload") raw.payload = text.substr(start, at - start);
    else if (name == "result") raw.result = text.substr(start, at - start);
    return true;
  });
}

taskRecord packTask(const fabricTask& t) {
  auto rec = std::make_shared<packedTask>(t);
  rec->fileBytes = taskTextSize(*rec);
  return rec;
}

evidenceRecord packEvidence(const fabricEvidence& e) {
  auto rec = std::make_shared<packedEvidence>(e);
  rec->fileBytes = evidenceTextSize(*rec);
  return rec;
}

// Scratch space of one reading thread.
struct QuickScratch {
  quickTask task;
  quickEvidence evidence;
};

// One record the quick way, packed; null when the quick reader declines it.
template <class Rec>
Rec quickRecord(std::string_view text, QuickScratch& scratch) {
  quickRawMembers raw;
  size_t i = 0;
  if (!findRawMembers(text, i, raw)) return nullptr;
  if constexpr (std::is_same_v<Rec, taskRecord>) {
    if (!quickReadTask(text, raw, scratch.task)) return nullptr;
    auto rec = std::make_shared<packedTask>(scratch.task.fields, scratch.task.evidenceIDs);
    rec->fileBytes = taskTextSize(*rec);
    return rec;
  } else {
    if (!quickReadEvidence(text, raw, scratch.evidence)) return nullptr;
    auto rec = std::make_shared<packedEvidence>(scratch.evidence);
    rec->fileBytes = evidenceTextSize(*rec);
    return rec;
  }
}

// One record as the tree reader sees it. False when it is damaged (what of
// it fits is still read).
bool carefulRecord(fabricSection s, const std::string& key, std::string_view text, fabricRecordSink& into) {
  nlohmann::json o = util::jsonParse(text, util::kJsonOwnDocDepth);
  if (o.is_discarded() || !o.is_object()) return false;
  Decoder d;
  d.text = text;
  switch (s) {
    case fabricSection::Apps:
      into.app(key, fabricApp{d.str(o, "app_id"), d.str(o, "name"), d.str(o, "version"), d.str(o, "public_key"),
                              d.list(o, "capabilities"), d.str(o, "registered_at")});
      break;
    case fabricSection::Grants:
      into.grant(key, fabricGrant{d.str(o, "id"), d.str(o, "app_id"), d.list(o, "capabilities"), d.str(o, "token_hash"),
                                  d.str(o, "created_at"), d.str(o, "expires_at"), d.boolean(o, "revoked")});
      break;
    case fabricSection::Tasks:
      into.task(key, packTask(fabricTask{d.str(o, "id"), d.str(o, "app_id"), d.str(o, "type"), d.str(o, "target"),
                                         d.raw(o, "payload"), d.str(o, "status"), d.raw(o, "result"),
                                         d.list(o, "evidence_ids"), d.str(o, "run_id"), d.str(o, "idempotency_key"),
                                         d.str(o, "request_sha256"), d.str(o, "created_at"), d.str(o, "updated_at")}));
      break;
    case fabricSection::Evidence:
      into.evidence(key, packEvidence(fabricEvidence{d.str(o, "id"), d.str(o, "app_id"), d.str(o, "task_id"),
                                                     d.str(o, "kind"), d.raw(o, "payload"), d.str(o, "sha256"),
                                                     d.str(o, "idempotency_key"), d.str(o, "created_at")}));
      break;
  }
  return !d.damaged;
}

// One record: the quick way when it takes it, else the careful one.
bool readRecord(fabricSection s, const std::string& key, std::string_view text, fabricRecordSink& into,
                QuickScratch& scratch) {
  if (s == fabricSection::Tasks) {
    if (auto rec = quickRecord<taskRecord>(text, scratch)) {
      into.task(key, std::move(rec));
      return true;
    }
  } else if (s == fabricSection::Evidence) {
    if (auto rec = quickRecord<evidenceRecord>(text, scratch)) {
      into.evidence(key, std::move(rec));
      return true;
    }
  }
  return carefulRecord(s, key, text, into);
}

// A record of a section read in one pass, between delimiting it and
// handing it on: packed once the quick reader has taken it.
struct PendingRecord {
  std::string key;
  std::string_view text;
  taskRecord task;
  evidenceRecord evidence;
};

// Records of one section in file order, read as one piece of work.
struct RecordBatch {
  fabricSection section;
  std::vector<PendingRecord> recs;
  size_t bytes = 0;
  bool taken = false;  // (the readers' lock)
  bool read = false;   // (the readers' lock)
};

// A batch closes at this many records or bytes, whichever comes first: small
// enough that the readers start while the file is still being delimited and
// share a section of a few large records, large enough that handing one
// over costs nothing next to reading it.
constexpr size_t kBatchRecords = 512;
constexpr size_t kBatchBytes = size_t(1) << 20;
constexpr unsigned kMaxReaders = 8;

void readBatch(RecordBatch& b) noexcept {
  // A record this leaves unread (an exception, a record declined) goes to
  // the careful reader afterwards, on the caller's thread.
  try {
    thread_local QuickScratch scratch;
    for (auto& r : b.recs) {
      if (b.section == fabricSection::Tasks) r.task = quickRecord<taskRecord>(r.text, scratch);
      else r.evidence = quickRecord<evidenceRecord>(r.text, scratch);
    }
  } catch (...) {}
}

// Reads the batches of a load on a few threads while the caller goes on
// delimiting the file; the caller takes them back in order, reading any
// batch nobody has started yet itself. Reading and packing a record needs
// nothing of the others.
class BatchReaders {
 public:
  ~BatchReaders() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    wake_.notify_all();
    threads_.clear();  // joined
    quickReadRelease();
  }

  void push(std::unique_ptr<RecordBatch> b) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(b.get());
      batches_.push_back(std::move(b));
    }
    startReader();
    wake_.notify_one();
  }

  // The oldest batch not yet handed back once it is read (reading it here
  // when no reader has taken it); null when none is left, or with `wait`
  // false when the oldest is still being read.
  RecordBatch* next(bool wait) {
    std::unique_lock lk(mu_);
    if (handed_ == batches_.size()) return nullptr;
    RecordBatch* b = batches_[handed_].get();
    if (!b->taken) {
      if (!wait) return nullptr;
      b->taken = true;
      lk.unlock();
      readBatch(*b);
      lk.lock();
      b->read = true;
    }
    if (!b->read) {
      if (!wait) return nullptr;
      done_.wait(lk, [&] { return b->read; });
    }
    ++handed_;
    return b;
  }

  // Frees a handed-back batch's records.
  void drop(RecordBatch* b) { b->recs = {}; }

 private:
  void startReader() {
    static const unsigned most =
        std::min(kMaxReaders, std::max(2u, std::thread::hardware_concurrency())) - 1;  // the caller reads too
    if (threads_.size() >= most || threads_.size() >= batches_.size()) return;
    try {
      threads_.emplace_back(util::guarded("fabric load", [this](std::stop_token) { readLoop(); }));
    } catch (const std::system_error&) {
      // No thread to be had: the caller reads the batches itself.
    }
  }

  void readLoop() {
    std::unique_lock lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) break;
      RecordBatch* b = queue_.front();
      queue_.pop_front();
      if (b->taken) continue;
      b->taken = true;
      lk.unlock();
      readBatch(*b);
      lk.lock();
      b->read = true;
      done_.notify_all();
    }
    quickReadRelease();
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<RecordBatch*> queue_;
  std::vector<std::unique_ptr<RecordBatch>> batches_;
  size_t handed_ = 0;
  bool closed_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// Hands a read batch's records on in order; false when one is damaged.
bool sinkBatch(RecordBatch& b, fabricRecordSink& into) {
  for (auto& r : b.recs) {
    if (r.task) into.task(std::move(r.key), std::move(r.task));
    else if (r.evidence) into.evidence(std::move(r.key), std::move(r.evidence));
    else if (!carefulRecord(b.section, r.key, r.text, into)) return false;
  }
  return true;
}

// The whole file in one pass, each section read where it stands and each
// record delimited once. Only for a file that reads clean: false as soon as
// anything does not (not an object, a section twice, a damaged record),
// and the caller reads the file again the careful way, which decides.
bool decodeStoreOnePass(std::string_view text, fabricRecordSink& into) {
  BatchReaders readers;
  bool clean = true;
  // Hands on what is read so far, in order: all of it once `wait`.
  auto sink = [&](bool wait) {
    while (RecordBatch* b = readers.next(wait)) {
      if (clean && !sinkBatch(*b, into)) clean = false;
      readers.drop(b);
    }
  };
  bool seen[4] = {};
  size_t i = 0;
  bool ok = walkMembers(text, i, [&](const std::string& name, size_t& at) {
    auto s = sectionNamed(name);
    if (!s) return skipJSONValue(text, at);
    if (seen[int(*s)]) return false;
    seen[int(*s)] = true;
    if (text.substr(at, 1) != "{") {
      size_t start = at;
      return skipJSONValue(text, at) && text.substr(start, at - start) == "null";
    }
    // Its records delimited as forEachMember delimits them, in batches the
    // readers take as they come.
    auto batch = std::make_unique<RecordBatch>(RecordBatch{*s, {}});
    auto close = [&] {
      if (batch->recs.empty()) return;
      readers.push(std::move(batch));
      batch = std::make_unique<RecordBatch>(RecordBatch{*s, {}});
      sink(false);
    };
    bool quick = *s == fabricSection::Tasks || *s == fabricSection::Evidence;
    bool whole = walkMembers(text, at, [&](const std::string& key, size_t& r) {
      size_t start = r;
      if (!skipJSONValue(text, r)) return false;
      batch->recs.push_back({key, text.substr(start, r - start), nullptr, nullptr});
      batch->bytes += r - start;
      if (quick && (batch->recs.size() >= kBatchRecords || batch->bytes >= kBatchBytes)) close();
      return clean;
    });
    if (!whole) return false;
    if (!quick) {
      // A handful of apps and grants, read in order with what is before them.
      sink(true);
      if (!sinkBatch(*batch, into)) clean = false;
      return clean;
    }
    close();
    return clean;
  });
  sink(true);
  if (!ok || !clean) return false;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i == text.size();
}

}  // namespace

bool decodeSection(fabricSection s, std::string_view sectionText, fabricRecordSink& into) {
  if (util::trimSpace(sectionText) == "null") return true;
  bool clean = true;
  QuickScratch scratch;
  bool ok = forEachMember(sectionText, [&](const std::string& key, std::string_view text) {
    if (!readRecord(s, key, text, into, scratch)) clean = false;
  });
  return ok && clean;
}

bool decodeStoreText(std::string_view text, fabricRecordSink& into) {
  if (util::trimSpace(text) == "null") return true;
  if (decodeStoreOnePass(text, into)) return true;
  into.clear();
  std::optional<std::string_view> sections[4];
  bool ok = forEachMember(text, [&](const std::string& key, std::string_view value) {
    // The last of duplicate members counts, as with a JSON decoder.
    if (auto s = sectionNamed(key)) sections[int(*s)] = value;
  });
  // Top-level members other than the maps are not read, but a text that is
  // not a JSON object at all is damage.
  if (!ok) return false;
  for (auto s : kSections)
    if (sections[int(s)] && !decodeSection(s, *sections[int(s)], into)) ok = false;
  return ok;
}

}  // namespace fabric
