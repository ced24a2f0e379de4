#pragma once
// Starts a benchmarked program as a process of its own, as a user starts
// it: the argument vector and environment given, standard input from
// /dev/null, standard output and error appended to `log`.
#include <fcntl.h>
#include <spawn.h>

#include <string>
#include <vector>

namespace bench {

// The child's pid, or -1 when it could not be started.
inline pid_t spawnLogged(std::vector<std::string> args, std::vector<std::string> env, const std::string& log) {
  std::vector<char*> a, e;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace bench
