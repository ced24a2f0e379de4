#pragma once
// Session snapshot files: one compact JSON file per session ("<id>.json") in
// the session state folder, written atomically, and the rules by which the
// durable session host restores them at start.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace session {

// One snapshot file. JSON keys in field order; see persistedSessionJSON.
struct PersistedSession {
  std::string id;
  std::string shell;
  std::string title;
  std::string workspace;
  std::string run;
  std::string provider;
  std::string harnessId;
  std::string model;
  std::string effort;
  std::string role;
  std::string home;
  std::string parentRunId;
  std::string transcriptPath;
  std::string taskPrompt;
  // "sign_in" and "harness_ended", each omitted when false: a revival starts
  // the shell alone (see revivalLaunchLine).
  bool signIn = false;
  bool harnessEnded = false;
  bool live = false;
  int64_t ptyEpoch = 0;
  int16_t cols = 0;
  int16_t rows = 0;
  int64_t savedAt = 0;  // Unix seconds of the write
  std::string snapB64;
  std::string ringB64;  // read only: the stored screen when snapB64 is empty
  // Not stored as is: the screen itself, written as "snap_b64" in place of
  // snapB64 and encoded piece by piece as it is written (no encoded copy of
  // a megabyte-sized screen is ever held).
  std::string snap;

  // Not stored: the order in which records were taken from their sessions.
  // A write never replaces a file written from a later record.
  uint64_t generation = 0;
};

// The folder: QUORVEL_BETA_STATE when set and not empty, else "sessions" in
// the base state directory.
std::string sessionStateDir();

// Compact JSON in the file's key order ("saved_at" as set in the record).
std::string persistedSessionJSON(const PersistedSession& p);
// Decodes a file (keys matched without regard to case; a wrong type fails).
std::optional<PersistedSession> decodePersistedSession(std::string_view data);

// A fresh generation stamp; take it while the session's state is read.
uint64_t nextSnapshotGeneration();

// Writes the record's file with "saved_at" set to now; false when the write
// failed (the previous file stays; the failure is logged once per session
// until a write succeeds again). Refuses ids that are not "s" plus digits
// (false).
bool persistOne(PersistedSession p);
// Deletes "<id>.json"; nothing for an empty id, ".", "..", or an id holding
// "/" or "\".
void removePersisted(std::string_view id);

// The number after a leading "s"; 0 when there is none.
int64_t sessionIDOrdinal(std::string_view id);
// "s" followed by one or more decimal digits.
bool validSessionID(std::string_view id);

// Standard base64 decoding that keeps the bytes decoded before a fault.
std::string decodeBase64Lenient(std::string_view text);

// What a restore keeps, in restore order (newest first), and which records
// of the keep limit were dropped (their files are deleted by planRestore).
struct RestorePlan {
  std::vector<PersistedSession> keep;
  int64_t highestOrdinal = 0;
};
// Reads the folder: skips unreadable or undecodable files and those whose
// id is not "s" plus digits or differs from the file name; deletes non-live
// files older than 7 days, the records beyond the keep limit (every live
// one, and of the others the newest min(20, 32 - live)), and temporary files
// left behind by interrupted writes.
RestorePlan planRestore(const std::string& dir, int64_t nowUnix);

class Session;
class Manager;

// The record of a session (all but "saved_at"): the grid under the console's
// write lock, then the rest and the repaint snapshot under the session lock; a live session's run line becomes
// the command that resumes its harness's conversation when one is known.
// With the session's manager, a conversation guessed for a session without
// one of its own on record must be one no other session of the manager holds
// (harness::ResumeGuard); without, only its time is checked.
PersistedSession snapshot(Session& s, Manager* m = nullptr);
// Writes every session that produced output since its last write (a session
// whose scrollback did not change at most once a minute); archived and
// removed sessions are skipped.
// `final` (the host is shutting down): every session with output since its
// last snapshot is written, without the once-a-minute rule for an unchanged
// scrollback, so the restored screen shows the output of the last minute too.
// False when any write failed (those sessions are tried again next pass).
bool snapshotChanged(Manager& m, bool final = false);
// The last step of making a session, once its identity is set, for every
// route that makes one: a host that keeps its sessions writes the first
// snapshot now, so a session it answers for is one a restart brings back.
// When that write fails the session is discarded (it never starts a ledger
// record) and the error is kCannotKeepSessionText.
inline constexpr std::string_view kCannotKeepSessionText =
    "cannot save the session: the state folder cannot be written";
util::Status keepNewSession(Manager& m, const std::shared_ptr<Session>& s);
// Restores the snapshot files as archived sessions; returns the sessions
// that were live, in restore order (newest first).
std::vector<std::shared_ptr<Session>> loadPersisted(Manager& m);
// Timing of the snapshot loop and the revivals (tests shorten them).
struct PersistTiming {
  std::chrono::milliseconds loopEvery{10000};
  std::chrono::milliseconds reviveDelay{4000};
  std::chrono::milliseconds reviveGap{3000};
};
// The durable host's persistence: loadPersisted, the snapshot loop (every
// 10 s), and the revival of the sessions that were live (4 s after the
// restore, then one every 3 s) unless QZ_AUTO_REVIVE is "0". The watcher runs
// for the manager's life.
void EnablePersistence(Manager& m, PersistTiming t = {});

}  // namespace session
