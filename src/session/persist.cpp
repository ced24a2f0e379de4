/*
 * Turns sessions into JSON snapshot files, one per session id, and builds sessions from those
 * files again at start. Saving runs from snapshot, which gathers a record and works out its resume
 * command, to persistOne, which writes a temporary file and renames it into place. Loading runs
 * from planRestore, which reads and prunes the folder, to loadPersisted, which fills sessions and
 * hands them to the manager. EnablePersistence loads once, then sets up a ticker that revives live
 * sessions one by one and saves the changed ones. Writers share one mutex and a table of
 * generations, so an older record cannot replace a newer one.
 */
#include "session/persist.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "harness/harness.hpp"
#include "harness/resume.hpp"
#include "harness/resume_cwd.hpp"
#include "harness/run_text.hpp"
#include "harness/runtime_model.hpp"
#include "session/manager.hpp"
#include "session/session.hpp"
#include "session/session_home.hpp"
#include "term/output_ring.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/statepaths.hpp"
#include "util/store_file.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace session {
namespace {

// Serialises every snapshot file write of the process and remembers, per
// session, the generation of the record last written.
struct WriteState {
  // Held by persistOne from the generation check through the rename and the table update, so two
  // writers of one session cannot interleave those steps.
  std::mutex mu;
  std::map<std::string, uint64_t, std::less<>> written;
  // Sessions whose last write failed: the failure was logged once and is not
  // repeated every pass (a full disk would fill the log) until one succeeds.
  std::set<std::string, std::less<>> failing;
};

// Records a write's outcome; ws.mu held.
bool noteWrite(WriteState& ws, const std::string& id, bool ok, int err) {
  if (ok) {
    if (ws.failing.erase(id)) util::logf("persist: snapshot of %s written again", id.c_str());
    return true;
  }
  // insert reports true just for an id that was not failing yet, which limits the log to one line
  // per run of failures. An errno of 0 is shown as EIO rather than as success.
  if (ws.failing.insert(id).second)
    util::logf("persist: cannot write the snapshot of %s: %s", id.c_str(), std::strerror(err ? err : EIO));
  return false;
}
WriteState& writeState() {
  static WriteState w;
  return w;
}

// Raised before it is read, so the first generation handed out is 1 and 0 stays free to mean a
// record without one.
std::atomic<uint64_t> gGeneration{0};

constexpr int64_t kMaxAgeSeconds = 604800;  // 7 days
constexpr size_t kRestoreMaxSessions = kMaxSessions;
constexpr size_t kMaxArchivedKept = 20;
// A temporary file older than this is a leftover of an interrupted write.
constexpr int64_t kStaleTempSeconds = 60;
constexpr size_t kWriteBuffer = 64 * 1024;

bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

void putText(ordered_json& o, const char* key, const std::string& v, bool omitEmpty) {
  if (omitEmpty && v.empty()) return;
  o[key] = v;
}

std::string str(const json& o, std::string_view key) { return util::jstr(o, key).value_or(""); }

// A rename is durable only once its folder is synced too. This is best effort: the new file is
// already in place, so a failure here does not turn the write into a failed one.
void syncDir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// write may take fewer bytes than asked, so the rest is offered again until nothing is left, and a
// call interrupted by a signal is repeated. On false, errno still holds the cause for the caller
// to record.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix((size_t)n);
  }
  return true;
}

}  // namespace

std::string sessionStateDir() {
  std::string v = env::get("QUORVEL_BETA_STATE");
  if (!v.empty()) return v;
  return util::joinPath(util::baseStateDir(), "sessions");
}

namespace {

// The record up to its two bulk fields, which come last, without the
// closing brace.
std::string recordHead(const PersistedSession& p) {
  ordered_json o = ordered_json::object();
  o["id"] = p.id;
  o["shell"] = p.shell;
  o["title"] = p.title;
  putText(o, "workspace", p.workspace, true);
  putText(o, "run", p.run, true);
  putText(o, "provider", p.provider, true);
  putText(o, "harness_id", p.harnessId, true);
  putText(o, "model", p.model, true);
  putText(o, "effort", p.effort, true);
  putText(o, "role", p.role, true);
  putText(o, "home", p.home, true);
  putText(o, "parent_run_id", p.parentRunId, true);
  putText(o, "transcript_path", p.transcriptPath, true);
  putText(o, "task_prompt", p.taskPrompt, true);
  if (p.signIn) o["sign_in"] = true;
  if (p.harnessEnded) o["harness_ended"] = true;
  if (p.live) o["live"] = true;
  if (p.ptyEpoch != 0) o["pty_epoch"] = p.ptyEpoch;
  o["cols"] = p.cols;
  o["rows"] = p.rows;
  o["saved_at"] = p.savedAt;
  std::string head = util::jsonEncode(o);
  // Dropping the brace leaves an open object to which writeRecord adds fields. Each added piece
  // starts with a comma, which is valid because the id and other fixed fields are present before
  // it.
  head.pop_back();  // "}"
  return head;
}

// Writes the record in pieces through `put` (false stops it): the screen's
// encoding never exists whole.
template <class Put>
bool writeRecord(const PersistedSession& p, Put&& put) {
  // The order of the calls is the order of the JSON text, and a false from put ends the record
  // early, leaving it incomplete. Raw screen bytes in snap take precedence; text that is already
  // base64 in snapB64 is used only when snap is empty.
  if (!put(recordHead(p))) return false;
  if (!p.snap.empty()) {
    if (!put(",\"snap_b64\":\"")) return false;
    constexpr size_t kPiece = 48 * 1024;  // a multiple of 3: no padding inside
    for (size_t at = 0; at < p.snap.size(); at += kPiece)
      if (!put(util::base64Encode(std::string_view(p.snap).substr(at, kPiece)))) return false;
    if (!put("\"")) return false;
  } else if (!p.snapB64.empty()) {
    if (!put(",\"snap_b64\":" + util::jsonQuote(p.snapB64))) return false;
  }
  if (!p.ringB64.empty() && !put(",\"ring_b64\":" + util::jsonQuote(p.ringB64))) return false;
  return put("}");
}

}  // namespace

std::string persistedSessionJSON(const PersistedSession& p) {
  std::string out;
  // This sink accepts every piece, so the result of writeRecord carries no news and is dropped.
  writeRecord(p, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

// Absent text fields become empty, flags false and numbers 0, so a record that lacks some fields
// still decodes. Input that is not an object, or a grid size outside 16 bits, gives nullopt. The
// id is not checked here; planRestore does that.
std::optional<PersistedSession> decodePersistedSession(std::string_view data) {
  auto v = util::jsonDecodeFirst(data);
  if (!v || !v->is_object()) return std::nullopt;
  const json& o = *v;
  try {
    PersistedSession p;
    p.id = str(o, "id");
    p.shell = str(o, "shell");
    p.title = str(o, "title");
    p.workspace = str(o, "workspace");
    p.run = str(o, "run");
    p.provider = str(o, "provider");
    p.harnessId = str(o, "harness_id");
    p.model = str(o, "model");
    p.effort = str(o, "effort");
    p.role = str(o, "role");
    p.home = str(o, "home");
    p.parentRunId = str(o, "parent_run_id");
    p.transcriptPath = str(o, "transcript_path");
    p.taskPrompt = str(o, "task_prompt");
    p.signIn = util::jbool(o, "sign_in").value_or(false);
    p.harnessEnded = util::jbool(o, "harness_ended").value_or(false);
    p.live = util::jbool(o, "live").value_or(false);
    p.ptyEpoch = util::jint(o, "pty_epoch").value_or(0);
    auto grid = [&](std::string_view key) -> std::optional<int16_t> {
      int64_t n = util::jint(o, key).value_or(0);
      // Refused rather than cast: 70000 columns would otherwise wrap to 4464 and look like a
      // plausible width.
      if (n < INT16_MIN || n > INT16_MAX) return std::nullopt;
      return (int16_t)n;
    };
    auto cols = grid("cols"), rows = grid("rows");
    if (!cols || !rows) return std::nullopt;
    p.cols = *cols;
    p.rows = *rows;
    p.savedAt = util::jint(o, "saved_at").value_or(0);
    p.snapB64 = str(o, "snap_b64");
    p.ringB64 = str(o, "ring_b64");
    return p;
  } catch (const std::exception&) { return std::nullopt; }
}

uint64_t nextSnapshotGeneration() { return ++gGeneration; }

bool validSessionID(std::string_view id) {
  // The length limit allows "s" and 1 to 19 digits, so "s" alone fails and so does "s1a".
  if (id.size() < 2 || id.size() > 20 || id[0] != 's') return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives 0 for an id without a readable number, which callers treat as unnumbered. Sorting by this
// value puts s10 after s2, which sorting by text would not.
int64_t sessionIDOrdinal(std::string_view id) {
  if (id.empty() || id[0] != 's') return 0;
  auto n = util::parseInt(id.substr(1));
  return n ? *n : 0;
}

// True means the file on disk is at least as new as this record, whether it was written now or
// found newer. An invalid id returns false before the failure table is touched, so it is neither
// logged nor remembered.
bool persistOne(PersistedSession p) {
  // The id names the file: only "s" and digits may reach the file system.
  if (!validSessionID(p.id)) return false;
  std::string dir = sessionStateDir();
  p.savedAt = util::unixSeconds(util::now());

  auto& ws = writeState();
  std::lock_guard lk(ws.mu);
  if (!util::ensureDir(dir, 0700)) return noteWrite(ws, p.id, false, errno);
  // Generation 0 skips the comparison and is written whatever is on disk. An equal generation is
  // written again, since only a greater one blocks.
  if (p.generation != 0) {
    auto it = ws.written.find(p.id);
    // A record taken before the one already on disk must not replace it.
    if (it != ws.written.end() && it->second > p.generation) return true;
  }
  std::string tmp;
  int fd = -1;
  // O_EXCL makes open fail if the name exists, so no other file is ever overwritten. A clash draws
  // a new random name, up to 8 times; another error ends the attempt at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = util::joinPath(dir, p.id + "-" + util::randomUrlToken(9) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return noteWrite(ws, p.id, false, errno);
  }
  if (fd < 0) return noteWrite(ws, p.id, false, EEXIST);
  int err = 0;
  // Written through a small buffer, straight from the record.
  std::string buf;
  buf.reserve(kWriteBuffer);
  bool ok = writeRecord(p,
                        [&](std::string_view piece) {
                          // The buffer is emptied before a piece that would not fit, which keeps
                          // the bytes in order. A full screen piece of 49152 bytes encodes to
                          // 65536 characters, exactly kWriteBuffer, so it goes straight to the
                          // file without being copied into the buffer.
                          if (buf.size() + piece.size() > kWriteBuffer) {
                            if (!writeAll(fd, buf)) return false;
                            buf.clear();
                          }
                          if (piece.size() >= kWriteBuffer) return writeAll(fd, piece);
                          buf += piece;
                          return true;
                        }) &&
            writeAll(fd, buf) && ::fsync(fd) == 0;
  // Read before close, which may set errno itself. The close and rename below store their own
  // error only while ok still holds, so the first failure is the one reported.
  if (!ok) err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  std::string final = util::joinPath(dir, p.id + ".json");
  // rename swaps the whole file in one step: a reader sees the old snapshot or the new one, never
  // half of one. It comes after fsync, so the name does not point at data that has yet to reach
  // the disk.
  if (ok && ::rename(tmp.c_str(), final.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return noteWrite(ws, p.id, false, err);
  }
  syncDir(dir);
  // Noted only after the rename succeeded. A failed write leaves the earlier generation in the
  // table, and a later attempt with the same record is not turned away.
  if (p.generation != 0) ws.written[p.id] = p.generation;
  return noteWrite(ws, p.id, true, 0);
}

void removePersisted(std::string_view id) {
  // The id becomes part of a path, so anything that could lead out of the state folder is ignored.
  // This is looser than validSessionID, and a file that does not exist is no error.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos)
    return;
  std::string path = util::joinPath(sessionStateDir(), std::string(id) + ".json");
  ::unlink(path.c_str());
}

std::string decodeBase64Lenient(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Four 6-bit symbols make three bytes. "TWFu" gives 19, 22, 5, 46: 19<<2 | 22>>4 is 77,
  // (22&15)<<4 | 5>>2 is 97 and (5&3)<<6 | 46 is 110, which spell "Man".
  int quad[4];
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding ends the data: 2 or 3 symbols of the last quantum count.
      if (n == 2) out.push_back((char)((quad[0] << 2) | (quad[1] >> 4)));
      if (n == 3) {
        out.push_back((char)((quad[0] << 2) | (quad[1] >> 4)));
        out.push_back((char)(((quad[1] & 0xF) << 4) | (quad[2] >> 2)));
      }
      return out;
    }
    int v = val(c);
    if (v < 0) return out;  // keep what decoded before the fault
    quad[n++] = v;
    if (n == 4) {
      out.push_back((char)((quad[0] << 2) | (quad[1] >> 4)));
      out.push_back((char)(((quad[1] & 0xF) << 4) | (quad[2] >> 2)));
      out.push_back((char)(((quad[2] & 0x3) << 6) | quad[3]));
      n = 0;
    }
  }
  return out;  // a trailing partial quantum without padding is a fault
}

// Besides choosing what to restore, this changes the folder: it deletes stale temporary files,
// expired records and surplus archived ones. A folder that cannot be opened gives an empty plan.
RestorePlan planRestore(const std::string& dir, int64_t nowUnix) {
  RestorePlan plan;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return plan;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order, so sorting makes each start handle the files in the same sequence.
  std::sort(names.begin(), names.end());

  std::vector<PersistedSession> recs;
  for (const auto& name : names) {
    std::string path = util::joinPath(dir, name);
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is judged as a link and not by its
    // target.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (endsWith(name, ".tmp")) {
      // "<id>-<random>.tmp" of a write that never finished.
      auto dash = name.find('-');
      // The first dash ends the id, because a valid id contains only "s" and digits; a random part
      // with dashes of its own does no harm. The age test spares a file that may still be being
      // written.
      if (dash != std::string::npos && validSessionID(std::string_view(name).substr(0, dash)) && S_ISREG(st.st_mode) &&
          nowUnix - (int64_t)st.st_mtime > kStaleTempSeconds)
        ::unlink(path.c_str());
      continue;
    }
    if (!endsWith(name, ".json")) continue;
    // A file that cannot be restored is moved aside: a later session of the
    // same id would otherwise write over it.
    std::optional<PersistedSession> rec;
    // The callback returns why the data is refused, or an empty string to accept it. rec is filled
    // on the way and is used below only when the load succeeded.
    auto load = util::loadStore(path, "session snapshot", 256u << 20, [&](std::string_view data) {
      rec = decodePersistedSession(data);
      if (!rec || rec->id.empty()) return std::string("not a session snapshot");
      // The id becomes a map key and later this file's name again: it must
      // be a session id and the file's own stem.
      if (!validSessionID(rec->id) || rec->id + ".json" != name) return std::string("names another session");
      return std::string();
    });
    if (load != util::StoreLoad::Loaded) continue;
    // Live sessions do not expire, however old their file is, and neither does a record without a
    // save time, whose age cannot be told.
    if (!rec->live && rec->savedAt > 0 && nowUnix - rec->savedAt > kMaxAgeSeconds) {
      ::unlink(path.c_str());
      continue;
    }
    recs.push_back(std::move(*rec));
  }

  // Newest first, so the cut below drops the oldest archived sessions. Equal times fall back to
  // the higher session number and then to the id text, which keeps the choice the same from run to
  // run.
  std::sort(recs.begin(), recs.end(), [](const PersistedSession& a, const PersistedSession& b) {
    if (a.savedAt != b.savedAt) return a.savedAt > b.savedAt;
    int64_t oa = sessionIDOrdinal(a.id), ob = sessionIDOrdinal(b.id);
    if (oa != ob) return oa > ob;
    return a.id > b.id;
  });

  size_t live = (size_t)std::count_if(recs.begin(), recs.end(), [](const auto& r) { return r.live; });
  // Live sessions are kept even beyond the limit; archived ones share what is left, up to 20. With
  // 5 live, 27 places remain and 20 are used; with 20 live, 12 remain; with 32 or more, none.
  // Testing live first also keeps the unsigned subtraction from wrapping.
  size_t keepOthers = live >= kRestoreMaxSessions ? 0 : std::min(kMaxArchivedKept, kRestoreMaxSessions - live);
  size_t others = 0;
  for (auto& r : recs) {
    if (!r.live) {
      if (others >= keepOthers) {
        ::unlink(util::joinPath(dir, r.id + ".json").c_str());
        continue;
      }
      ++others;
    }
    // Must come before the next line, which moves the record and its id away.
    plan.highestOrdinal = std::max(plan.highestOrdinal, sessionIDOrdinal(r.id));
    plan.keep.push_back(std::move(r));
  }
  return plan;
}

namespace {

bool isCodexRecord(std::string_view harnessId, std::string_view provider) {
  std::string p = util::toLower(provider);
  return util::toLower(harnessId) == "codex" || p == "codex" || p == "openai";
}

std::vector<std::string> transcriptList(const std::string& path) {
  if (path.empty()) return {};
  return {path};
}

constexpr auto kUnchangedScrollbackRewrite = std::chrono::seconds(60);

}  // namespace

namespace {

// The rule a guessed conversation must keep: begun in this session's
// console, and held by no other session.
harness::ResumeGuard resumeGuardFor(Session& s, const PersistedSession& p, Manager* m) {
  harness::ResumeGuard g;
  g.sessionBornAt = s.consoleBornAt();
  // Without a manager there are no other sessions to compare with, so the guard holds just the
  // birth time.
  if (!m) return g;
  auto kindOf = [](const std::string& id, const RunInfo& r, const std::string& shell) {
    std::string provider = r.provider.empty() ? harness::providerFromRun(r.run, shell) : r.provider;
    return harness::resumeKindOf({id, r.workspace, r.run, provider, r.harnessId, r.transcriptPath});
  };
  const std::string kind = harness::resumeKindOf({p.id, p.workspace, p.run, p.provider, p.harnessId, p.transcriptPath});
  const std::string folder = harness::resumeCwdKey(p.workspace);
  for (const auto& other : m->List()) {
    if (!other || other.get() == &s) continue;
    RunInfo o = other->record().get();
    std::set<std::string> held = harness::heldConversationIDs(o.run, o.transcriptPath);
    // A session of the same kind and folder that names no conversation could own the one about to
    // be guessed, so its birth time is noted as a rival. Sign-in sessions and those with an unset
    // birth time are left out.
    if (held.empty() && !o.signIn && kindOf(other->ID, o, other->Shell) == kind &&
        harness::resumeCwdKey(o.workspace) == folder) {
      if (util::WallTime born = other->consoleBornAt(); born != util::WallTime{}) g.rivalsBornAt.push_back(born);
    }
    // merge moves ids out of held, so the test for an empty set has to come first. Another
    // session's own guess counts as claimed as well.
    g.claimed.merge(held);
    if (!o.guessedConversation.empty()) g.claimed.insert(o.guessedConversation);
  }
  return g;
}

}  // namespace

// Builds the record persistOne writes, but also acts on the session: it refreshes the harness
// presence before the view is taken and stores the guessed conversation afterwards. The run saved
// for a live session can therefore differ from the run in its own record.
PersistedSession snapshot(Session& s, Manager* m) {
  PersistedSession p;
  // Whether the user ended the harness and kept the shell is written with
  // the rest, so a restart revives such a session as its shell.
  s.noteHarnessPresence();
  std::tie(p.cols, p.rows) = s.Grid();
  std::string snap, hermesId;
  bool closed;
  {
    // The generator itself is passed in, not a number drawn beforehand, and the stamp that comes
    // back with the view is what persistOne later compares to tell older records from newer.
    Session::PersistView v = s.persistView(nextSnapshotGeneration);
    snap = std::move(v.repaint);
    p.generation = v.stamp;
    p.id = s.ID;
    p.shell = s.Shell;
    RunInfo& rec = v.record;
    p.title = std::move(rec.title);
    p.workspace = std::move(rec.workspace);
    p.run = std::move(rec.run);
    p.provider = std::move(rec.provider);
    p.harnessId = std::move(rec.harnessId);
    p.model = std::move(rec.model);
    p.effort = std::move(rec.effort);
    p.role = std::move(rec.role);
    p.home = std::move(rec.home);
    p.parentRunId = std::move(rec.parentRunId);
    p.transcriptPath = std::move(rec.transcriptPath);
    p.taskPrompt = std::move(rec.taskPrompt);
    p.signIn = rec.signIn;
    p.harnessEnded = rec.harnessEnded;
    p.ptyEpoch = v.ptyEpoch;
    hermesId = std::move(v.hermesId);
    closed = v.closed;
    // Needs p.run, so it follows the moves above, and it comes before the Codex check and the
    // resume lookup, which both use the provider. The guess goes into the snapshot only; the
    // session's record stays as it was.
    if (p.provider.empty()) p.provider = harness::providerFromRun(p.run, s.Shell);
  }
  // Closed sessions and sign-in sessions keep their run line as recorded.
  if (!closed && !p.signIn) {
    // A live session comes back through the command that resumes its
    // harness's conversation.
    if (isCodexRecord(p.harnessId, p.provider)) {
      auto [run, changed] = harness::sanitizeCodexResumeRun(p.run, p.workspace, transcriptList(p.transcriptPath));
      // Once the run was altered, the transcript path is dropped too, so neither the guard nor the
      // resume lookup below works from it.
      if (changed) {
        p.run = run;
        p.transcriptPath.clear();
      }
    }
    const harness::ResumeGuard guard = resumeGuardFor(s, p, m);
    std::string guessed;
    std::string resume = harness::sessionResumeRun(p.harnessId, p.provider, p.run, p.workspace, hermesId,
                                                   transcriptList(p.transcriptPath), &guard, &guessed);
    // Stored even when empty, so that the record follows the latest lookup. resumeGuardFor reads
    // it for the other sessions, which keeps a session saved later in the same pass from claiming
    // the same conversation.
    s.record().setGuessedConversation(guessed);
    // An empty result means no resume command was found, and the recorded run stays.
    if (!resume.empty()) p.run = resume;
  }
  p.snap = std::move(snap);
  p.live = !closed;
  return p;
}

util::Status keepNewSession(Manager& m, const std::shared_ptr<Session>& s) {
  // Without persistence this succeeds and takes no snapshot. Otherwise the session must reach the
  // disk first; if it does not, it is discarded and the caller gets an error instead of a session
  // that a restart would lose.
  if (!m.keepsSessions || persistOne(snapshot(*s, &m))) return {};
  m.Discard(s->ID);
  return util::fail(std::string(kCannotKeepSessionText));
}

// One failed write does not stop the pass: the remaining sessions are still saved, and false tells
// the caller that at least one was not.
bool snapshotChanged(Manager& m, bool final) {
  bool allWritten = true;
  for (const auto& s : m.List()) {
    std::optional<SnapshotMark> due = s->snapshotDue(final, kUnchangedScrollbackRewrite);
    if (!due) continue;
    if (!persistOne(snapshot(*s, &m))) {
      // Not marked written: the next pass tries again.
      allWritten = false;
      continue;
    }
    // The time the record was taken: output that arrived while it was being
    // written is caught by the next pass.
    if (s->snapshotWritten(*due)) removePersisted(s->ID);
  }
  return allWritten;
}

std::vector<SessionPtr> loadPersisted(Manager& m) {
  RestorePlan plan = planRestore(sessionStateDir(), util::unixSeconds(util::now()));
  std::vector<SessionPtr> revive;
  for (auto& r : plan.keep) {
    // The screen snapshot is preferred, with the older-style ring bytes as the fallback; damaged
    // text yields what decoded before the fault.
    std::string bytes = decodeBase64Lenient(!r.snapB64.empty() ? r.snapB64 : r.ringB64);
    std::string provider = util::toLower(r.provider);
    // This local shares its name with the namespace, yet harness:: below still finds the
    // namespace, since lookup before :: ignores variables.
    std::string harness = util::toLower(r.harnessId);
    if (harness == "hermes" || provider.find("hermes") != std::string::npos) {
      auto [model, effort] = harness::detectHermesRuntimeState(bytes);
      // What the restored screen shows wins over the stored value, but an empty detection leaves
      // the stored one alone.
      if (!model.empty()) r.model = model;
      if (!effort.empty()) r.effort = effort;
    } else if (harness == "agy" || provider == "gemini") {
      auto [model, effort] = harness::detectGeminiRuntimeState(bytes);
      if (!model.empty()) r.model = model;
      if (!effort.empty()) r.effort = effort;
    }
    if (isCodexRecord(r.harnessId, r.provider)) {
      auto [run, changed] = harness::sanitizeCodexResumeRun(r.run, r.workspace, transcriptList(r.transcriptPath));
      if (changed) {
        r.run = run;
        r.transcriptPath.clear();
      }
    }
    auto s = std::make_shared<Session>(m.newSessions);
    s->ID = r.id;
    s->Shell = r.shell;
    // The record, output and grid are all filled in before adopt, because from then on other
    // threads can find the session through the manager.
    s->record().update([&](RunInfo& rec) {
      rec.title = r.title;
      rec.workspace = r.workspace;
      rec.run = r.run;
      rec.provider = r.provider;
      rec.harnessId = r.harnessId;
      rec.model = r.model;
      rec.effort = r.effort;
      rec.role = r.role;
      rec.parentRunId = r.parentRunId;
      rec.transcriptPath = r.transcriptPath;
      rec.taskPrompt = r.taskPrompt;
      rec.signIn = r.signIn;
      rec.harnessEnded = r.harnessEnded;
      std::string home = normalizeHome(r.home);
      // A home that normalizes to nothing becomes "both", and homeManual is set for every restored
      // session.
      rec.home = home.empty() ? "both" : home;
      rec.homeManual = true;
    });
    s->restoreOutput(bytes);
    // A stored grid is outside input like any other: one edited or written by
    // another build could ask for a grid of any 16-bit size.
    s->restoreArchived(r.cols <= 0 ? 120 : r.cols, r.rows <= 0 ? 30 : r.rows, r.ptyEpoch, r.savedAt);
    // adopt refuses an id already in the table. The restored copy is then dropped and not revived,
    // and the session already there stays untouched.
    if (!m.adopt(s)) continue;
    if (r.live) revive.push_back(s);
  }
  return revive;
}

void EnablePersistence(Manager& m, PersistTiming t) {
  // Set before loading, so that keepNewSession writes new sessions to disk from this point on.
  m.keepsSessions = true;
  std::vector<SessionPtr> revive = loadPersisted(m);
  // The sessions are still loaded and listed; only their automatic start is skipped.
  if (env::get("QZ_AUTO_REVIVE") == "0") revive.clear();
  // One watcher both snapshots and revives, on a timer: the next pass
  // comes at the sooner of the two.
  struct Plan {
    std::vector<SessionPtr> revive;
    size_t revived = 0;
    std::chrono::steady_clock::time_point nextSnap, nextRevive;
  };
  using Clock = std::chrono::steady_clock;
  // Held through a shared pointer because both lambdas copy their captures: they must see the same
  // counters and deadlines.
  auto plan =
      std::make_shared<Plan>(Plan{std::move(revive), 0, Clock::now() + t.loopEvery, Clock::now() + t.reviveDelay});
  auto untilNext = [plan] {
    // Once the last session is revived, only the snapshot deadline counts. A deadline already past
    // gives a wait of 0 rather than a negative one.
    auto wake = plan->revived < plan->revive.size() ? std::min(plan->nextSnap, plan->nextRevive) : plan->nextSnap;
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()),
                    std::chrono::milliseconds(0));
  };
  // The manager's destructor stops the watcher and waits for a pass under
  // way, so the reference stays valid for every pass.
  m.startTicker(untilNext(), [&m, t, plan, untilNext] {
    // At most one session is revived per pass, and the gap is counted from the end of that
    // revival, so the starts are spread out instead of coming all at once. The index moves on
    // whatever the outcome, so a failed revival is not retried here.
    if (plan->revived < plan->revive.size() && Clock::now() >= plan->nextRevive) {
      (void)plan->revive[plan->revived]->reviveArchived();
      ++plan->revived;
      plan->nextRevive = Clock::now() + t.reviveGap;
    }
    // Checked separately from the revival, so one pass can do both. The next deadline is set after
    // the writes finish, which keeps slow writes from making passes pile up.
    if (Clock::now() >= plan->nextSnap) {
      snapshotChanged(m);
      plan->nextSnap = Clock::now() + t.loopEvery;
    }
    return std::optional(untilNext());
  });
}

}  // namespace session
