/*
 * Keeps the latest report of each client source in a mutex-guarded table and sets it beside the
 * session manager's own numbers, so that differing grids show up. Reports enter through
 * recordClientDiag; diagDocument joins a copy of the table with values read from each session into
 * one JSON document. On the command side, runDiag fetches a document over HTTP and renderDiag
 * turns it into text, matching clients to sessions by "sid" without touching the table.
 */
#include "ops/client_diag.hpp"

#include <cmath>
#include <ctime>
#include <map>
#include <mutex>

#include "net/http_client.hpp"
#include "notify/client_token.hpp"
#include "ops/cli_args.hpp"
#include "ops/drive.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace ops {

namespace {

// One source's latest report. `at` is the time of receipt taken here, not one the client sent, and
// it decides which source is dropped when the table is full.
struct clientDiag {
  util::WallTime at;
  std::string source;
  json data;
};

// `mu` guards bySource; recording, copying and clearing each hold it while they use the map.
struct DiagTable {
  std::mutex mu;
  std::map<std::string, clientDiag> bySource;
};

// Allocated once and never deleted, so a report arriving during process exit still finds a live
// mutex and map.
DiagTable& table() {
  static DiagTable* t = new DiagTable;  // lives for the process
  return *t;
}

int64_t ageMs(util::WallTime since, util::WallTime now) {
  // A default-constructed time means no such event yet; -1 keeps that apart from an age of 0 ms.
  if (since == util::WallTime{}) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

// Go's %v of a JSON value: numbers in their shortest form, text as is.
std::string plain(const json* v) {
  // A missing member and a JSON null both print as <nil>, so callers can pass on what member()
  // returns without checking it.
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_float()) {
    double d = v->get<double>();
    // A whole float prints without a decimal point, so 80.0 and 80 both give "80" and compare
    // equal in renderDiag's grid check.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21) return std::to_string(int64_t(d));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    // Shortest representation that reads back the same.
    for (int prec = 1; prec <= 17; ++prec) {
      // 1.23 gives "1", then "1.2", which read back differently, then "1.23", which ends the loop.
      // Seventeen digits are enough for every finite double.
      std::snprintf(buf, sizeof buf, "%.*g", prec, d);
      if (std::strtod(buf, nullptr) == d) break;
    }
    return buf;
  }
  if (v->is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v->size(); ++i) out += (i ? " " : "") + plain(&(*v)[i]);
    return out + "]";
  }
  std::string out = "map[";
  bool first = true;
  for (auto it = v->begin(); it != v->end(); ++it) {
    out += (first ? "" : " ") + it.key() + ":" + plain(&it.value());
    first = false;
  }
  return out + "]";
}

// The pointer leads into `o`, so it is valid only while that document lives unchanged.
const json* member(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// %-Nv and %-N.Nv, counting characters.
std::string padCut(const std::string& s, size_t width, size_t cut = std::string::npos) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < s.size() && chars < cut;) {
    unsigned char c = (unsigned char)s[i];
    // The lead byte gives the UTF-8 length, so in valid text the cut falls between characters: "é"
    // is two bytes but counts as one column.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    out.append(s, i, len);
    i += len;
    ++chars;
  }
  for (; chars < width; ++chars) out += ' ';
  return out;
}

// Whole seconds as 1h2m3s.
std::string compactAge(std::chrono::nanoseconds d) {
  // The cast drops the fraction, so adding half a second first rounds to the nearest: 1.5 s
  // becomes 2 s, 1.4 s becomes 1 s.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  return util::goDuration(secs);
}

}  // namespace

std::string localRFC3339Nano(util::WallTime t) {
  int64_t ns = util::unixNanos(t);
  std::time_t secs = std::time_t(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder: -1 ns
  // gives secs 0 and frac -1, corrected to secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    // Nine digits keep the leading zeros: 50000000 ns is "050000000", trimmed to ".05".
    std::string f = util::sprintf("%09lld", (long long)frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return out + util::sprintf("%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
}

void recordClientDiag(std::string source, json data) {
  if (source.empty()) source = "web";
  auto& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.bySource.find(source);
  // Only a new source can push another out; a known one overwrites its own entry even in a full
  // table. On equal times the first in key order goes.
  if (it == t.bySource.end() && t.bySource.size() >= kMaxDiagSources) {
    auto oldest = t.bySource.begin();
    for (auto i = t.bySource.begin(); i != t.bySource.end(); ++i)
      if (i->second.at < oldest->second.at) oldest = i;
    t.bySource.erase(oldest);
  }
  t.bySource[source] = clientDiag{util::now(), source, std::move(data)};
}

json snapshotClientDiag() {
  auto& t = table();
  std::lock_guard lk(t.mu);
  json out = json::object();
  for (const auto& [src, d] : t.bySource)
    out[src] = json{{"at", localRFC3339Nano(d.at)}, {"source", d.source}, {"data", d.data}};
  return out;
}

void resetClientDiag() {
  auto& t = table();
  std::lock_guard lk(t.mu);
  t.bySource.clear();
}

json diagSessions(session::Manager& m) {
  json out = json::array();
  util::WallTime now = util::now();
  for (const auto& s : m.List()) {
    const auto [cols, rows] = s->Grid();
    const session::SessionStatus st = s->status();
    json v{{"id", s->ID},
           {"title", s->record().title()},
           {"cols", cols},
           {"rows", rows},
           {"ptyEpoch", st.ptyEpoch},
           {"closed", st.closed},
           {"archived", st.archived},
           {"ringBytes", st.ringBytes},
           {"inputAgeMs", ageMs(st.lastInput, now)},
           {"resizeAgeMs", ageMs(st.lastResize, now)}};
    v["ringSeq"] = s->ringSeq();
    v["lastReprintSeq"] = s->lastReprintSeq();
    v["reprintSuppress"] = s->reprint().active();
    out.push_back(std::move(v));
  }
  return out;
}

json diagDocument(session::Manager& m) {
  return json{{"now", util::rfc3339(util::now())}, {"clients", snapshotClientDiag()}, {"sessions", diagSessions(m)}};
}

// Missing or mistyped parts print as <nil>, give way to a placeholder line or are skipped. Ages
// count from the `now` passed in, not from the document's own "now".
std::string renderDiag(const json& doc, util::WallTime now) {
  std::string out = "=== AGENT (PTY truth) ===\n";
  std::map<std::string, const json*> byID;
  const json* sessions = member(doc, "sessions");
  if (!sessions || !sessions->is_array() || sessions->empty()) {
    out += "  (no live sessions)\n";
  } else {
    for (const auto& s : *sessions) {
      // byID points into `doc`. Only text ids are indexed, because a client's "sid" is looked up
      // as text below.
      if (const json* id = member(s, "id"); id && id->is_string()) byID[id->get<std::string>()] = &s;
      out += "  " + padCut(plain(member(s, "id")), 5) + " " + padCut(plain(member(s, "title")), 16, 16) +
             " grid=" + plain(member(s, "cols")) + "x" + plain(member(s, "rows")) +
             " epoch=" + plain(member(s, "ptyEpoch")) + " ring=" + plain(member(s, "ringBytes")) +
             "B seq=" + plain(member(s, "ringSeq")) + " suppress=" + plain(member(s, "reprintSuppress")) + "\n";
    }
  }
  out += "=== CLIENT (what the app believes) ===\n";
  const json* clients = member(doc, "clients");
  if (!clients || !clients->is_object() || clients->empty()) {
    out += "  (nothing reported yet \xE2\x80\x94 open the app, or trigger a resize)\n";
    return out;
  }
  for (auto it = clients->begin(); it != clients->end(); ++it) {
    const json& c = it.value();
    // Stays zero when "at" is missing or cannot be parsed, so such a report gets no stale note.
    std::chrono::nanoseconds age{0};
    if (const json* at = member(c, "at"); at && at->is_string())
      if (auto t = util::parseRFC3339(at->get<std::string>())) age = now - *t;
    out += "  [" + it.key() + "] " + compactAge(age) + " ago\n";
    if (age > std::chrono::seconds(120))
      out += "    NOTE: stale \xE2\x80\x94 this predates whatever you are looking at now\n";
    const json* data = member(c, "data");
    if (!data || !data->is_object()) continue;
    for (auto d = data->begin(); d != data->end(); ++d) {
      std::string key = d.key();
      while (key.size() < 16) key += ' ';
      out += "    " + key + " " + plain(&d.value()) + "\n";
    }
    const json* sid = member(*data, "sid");
    if (!sid || !sid->is_string()) continue;
    auto agent = byID.find(sid->get<std::string>());
    // A client naming a session the document does not hold gets neither verdict, only its own
    // values.
    if (agent == byID.end()) continue;
    // Compared as text, so a size missing on one side reads <nil> and counts as a mismatch.
    std::string ac = plain(member(*agent->second, "cols")), ar = plain(member(*agent->second, "rows"));
    std::string cc = plain(member(*data, "cols")), cr = plain(member(*data, "rows"));
    if (ac != cc || ar != cr) {
      out += "    ** GRID MISMATCH: agent " + ac + "x" + ar + " vs client " + cc + "x" + cr +
             " \xE2\x80\x94 the client is rendering a\n       different shape than the CLI is drawing for. Expect "
             "stranded/garbled output.\n";
    } else {
      out += "    grid agrees with the agent (" + ac + "x" + ar + ")\n";
    }
  }
  return out;
}

int runDiag(const std::vector<std::string>& args) {
  std::string base = driveBase();
  net::ClientRequest req;
  req.url = base + "/api/diag";
  req.timeout = std::chrono::seconds(5);
  if (std::string tok = notify::clientToken(); !tok.empty()) req.headers.set("Authorization", "Bearer " + tok);
  auto res = net::httpDo(req);
  if (!res) {
    writeOut("diag: " + hostRequestError(base, res.error()) + "\n");
    return 1;
  }
  if (res->status > 299) {
    writeOut("diag: status " + std::to_string(res->status) + "\n");
    if (res->status == 401) writeOut("diag: " + notify::clientTokenHint() + "\n");
    return 1;
  }
  json doc = util::jsonParse(res->body, util::kJsonOwnDocDepth);
  if (doc.is_discarded() || !doc.is_object()) {
    writeOut("diag: unreadable response\n");
    return 1;
  }
  writeOut(renderDiag(doc, util::now()));
  return 0;
}

}  // namespace ops
