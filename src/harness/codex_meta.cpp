/*
 * Reads only the first line of a rollout file, decodes it as JSON and keeps the few fields that
 * tell which client wrote it and where. Failure to read, text that is not an object and a
 * different record type all give the same zero record, so callers test the fields and not an
 * error.
 */
#include "harness/codex_meta.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "util/json_read.hpp"
#include "util/strings.hpp"

namespace harness {

std::optional<std::string> readHeadLine(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  bool ok = true;
  while (out.size() < limit) {
    // Keeps the total within the limit, so a longer first line is cut there.
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal interrupted the read before any data came; this is not a failure.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    const void* nl = std::memchr(buf, '\n', size_t(n));
    if (nl) {
      out.append(buf, size_t(static_cast<const char*>(nl) - buf) + 1);
      break;
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return std::string(util::trimSpace(out));
}

codexMeta readCodexMeta(const std::string& path) {
  auto head = readHeadLine(path, kCodexMetaHeadBytes);
  if (!head) return {};
  nlohmann::json j = util::jsonParse(*head);
  if (!j.is_object()) return {};
  auto str = [](const nlohmann::json& o, const char* key) -> std::string {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : "";
  };
  codexMeta m;
  m.Type = str(j, "type");
  if (m.Type != "session_meta") return {};
  if (auto p = j.find("payload"); p != j.end() && p->is_object()) {
    m.Payload.ID = str(*p, "id");
    m.Payload.Cwd = str(*p, "cwd");
    m.Payload.Originator = str(*p, "originator");
    // Source may be a string or a structure, so it is kept as JSON text: the string cli is stored
    // with its quotes. Invalid UTF-8 is replaced, where the default handler would throw.
    if (auto s = p->find("source"); s != p->end())
      m.Payload.Source = s->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return m;
}

bool codexMetaOwnedByCLI(const codexMeta& m) {
  if (util::equalFold(util::trimSpace(m.Payload.Originator), "codex-tui")) return true;
  // Undoes that encoding; a structured source is not a string and so does not count as the command
  // line client.
  nlohmann::json src = util::jsonParse(m.Payload.Source);
  return src.is_string() && util::equalFold(util::trimSpace(src.get_ref<const std::string&>()), "cli");
}

}  // namespace harness
