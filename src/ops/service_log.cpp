#include "ops/service_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "util/files.hpp"

namespace ops {

void svcLog(const std::string& agentDir, const std::string& message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + "  " + message + "\n";
  // Never through a link: the service runs as root in a folder it does not
  // own alone.
  int fd = ::open(util::joinPath(agentDir, "service.log").c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace ops
