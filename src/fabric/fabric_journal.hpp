#pragma once
// The store's journal: every change appends the changed record to a file
// beside the store file ("<file>.journal") and flushes it to disk, so a
// change costs one short append instead of a rewrite of the whole store.
// The store file is brought up to date in the background (compaction): the
// journal is first renamed to "<file>.journal.old", the store's state at
// that moment written whole to the store file, and the old journal removed.
// Loading reads the store file, then the old journal, then the journal; each
// line holds a whole record, so a line read again over a newer store file
// only repeats what the file already says, and the last line of a record
// always wins.
//
// A line: ["<section>","<the record's text in the store file's form>"].
// The caller serialises appends and rotations (the store's write lock).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace fabric {

class fabricJournal {
 public:
  // `flush` puts a file's written lines on disk (fdatasync when not given);
  // false when it could not.
  explicit fabricJournal(std::string storePath, std::function<bool(int fd)> flush = {});

  const std::string& path() const { return path_; }
  const std::string& oldPath() const { return oldPath_; }

  // Appends one line (without its line feed) and flushes it. On failure
  // the file is cut back to where it was, so a failed change leaves no line.
  util::Status append(std::string_view line);
  // The same in two steps, so that one flush serves several lines: write
  // appends a line (cut back again when the write fails), flush puts every
  // line written since the last flush on disk, or else cuts them all back.
  util::Status write(std::string_view line);
  util::Status flush();

  // Bytes in both generations, as of the last load, append or rotation.
  uint64_t bytes() const { return bytes_ + oldBytes_; }

  // What loading found.
  struct Replay {
    size_t lines = 0;    // lines applied
    size_t damaged = 0;  // complete lines that could not be read
  };
  // Calls `apply` with every complete line of the old journal, then of the
  // journal; a line for which it returns false counts as damaged. A last
  // line cut short (no line feed: a write that a crash interrupted) is
  // ignored and cut off the file, so the next append starts a fresh line.
  Replay replay(const std::function<bool(std::string_view)>& apply);

  // Starts a new generation for a compaction: renames the journal to the
  // old journal, unless an old journal is still there (an earlier
  // compaction did not finish); then the journal goes on, and the next
  // compaction covers both. Returns whether the old journal now exists.
  bool rotate();
  // After the store file holds everything the old journal held.
  void dropOld();
  // Moves both generations aside as "<name>.corrupt-<UTC>" (after a load
  // that found damage and wrote the store file without them).
  void moveAside(const std::string& stamp);

 private:
  std::string path_, oldPath_;
  std::function<bool(int fd)> flush_;
  uint64_t bytes_ = 0, oldBytes_ = 0;
  // Where the lines not yet flushed begin (none when all are), and whether
  // the file's name is as new as they are.
  int64_t unflushedFrom_ = -1;
  bool newFile_ = false;
};

}  // namespace fabric
