/*
 * Makes a short title from the first user message near the start of a transcript and caches it per
 * path. On a miss, the records are decoded line by line, the message content is flattened to plain
 * text, and that text is cut to length. The file is read without the cache lock held. A separate
 * check recognises titles that name only a tool or shell.
 */
#include "chat/titles.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "chat/transcript_location.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace chat {
namespace {
constexpr size_t kTitleReadBytes = 65536;
constexpr size_t kTitleChars = 42;

struct chatTitleEntry {
  std::string title;
  int64_t size = 0;
};

std::mutex gTitlesMu;
std::map<std::string, chatTitleEntry> gTitles;

std::string readTitle(const std::string& path) {
  int fd = openTranscript(path);
  if (fd < 0) return "";
  // The extra room keeps readable bytes behind a record that ends at the read limit; `room` below
  // tells the decoder how far they reach.
  std::string buf(kTitleReadBytes + kRecordPadding, ' ');
  size_t got = 0;
  while (got < kTitleReadBytes) {
    ssize_t n = ::read(fd, buf.data() + got, kTitleReadBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  recordDecoder decoder;
  transcriptRecord rec;
  std::string_view all(buf.data(), got);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    // The last piece may lack its newline because the read stopped inside it; it is tried too, and
    // skipped if it does not decode.
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    std::string_view t = util::trimSpace(line);
    if (!t.starts_with('{')) continue;
    size_t room = buf.size() - size_t(t.data() - buf.data());
    if (!decoder.decode(t, room, rec) || rec.titleShapeError) continue;
    std::string_view role = rec.role;
    const recordContent* content = &rec.content;
    // Role and content are switched together, so a nested message's role is never paired with the
    // outer content.
    if (role.empty()) {
      role = rec.messageRole;
      content = &rec.messageContent;
    }
    if (!util::equalFold(role, "user")) continue;
    std::string flat = chatFlattenContent(*content);
    // The first user record with text ends the search, even if shortening turns it into "".
    if (!flat.empty()) return chatShortenTitle(flat);
  }
  return "";
}
}  // namespace

// Compares the whole title: "Codex" is generic, "Codex setup" is not.
bool chatGenericTitle(std::string_view title, std::string_view harnessID, std::string_view provider) {
  std::string t = util::toLower(util::trimSpace(title));
  if (t.empty()) return true;
  std::string h = util::toLower(util::trimSpace(harnessID));
  std::string p = util::toLower(util::trimSpace(provider));
  if ((!h.empty() && t == h) || (!p.empty() && t == p)) return true;
  static constexpr std::string_view kGeneric[] = {"claude code", "claude", "codex", "chatgpt", "gemini",
                                                  "powershell",  "wsl",    "ssh",   "bash"};
  for (std::string_view g : kGeneric)
    if (t == g) return true;
  return false;
}

std::string chatFlattenContent(const recordContent& content) {
  if (content.kind == jkind::string) return std::string(util::trimSpace(content.text));
  if (content.kind != jkind::array) return "";
  std::string out;
  for (const recordBlock& b : content.blocks) {
    if (b.kind != jkind::object) continue;
    std::string_view t = util::trimSpace(b.text);
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return std::string(util::trimSpace(out));
}

std::string chatShortenTitle(std::string_view text) {
  std::string_view t = util::trimSpace(text);
  if (t.starts_with('<')) return "";
  std::string s = util::join(util::fields(t), " ");
  if (s.empty()) return "";
  if (util::runeCount(s) <= kTitleChars) return s;
  std::string cut(util::firstRunes(s, kTitleChars));
  // A cut at 42 characters goes back to the last space only if that lies past byte 21: a space at
  // 38 shortens the text to 38 bytes, one at 10 leaves the word split.
  if (size_t sp = cut.rfind(' '); sp != std::string::npos && sp > 21) cut.resize(sp);
  while (!cut.empty() && std::string_view(" ,.;:-").find(cut.back()) != std::string_view::npos) cut.pop_back();
  return cut + "…";
}

std::string chatTranscriptTitle(const std::string& path, int64_t size) {
  {
    std::lock_guard lk(gTitlesMu);
    // A title once found stands however the file grows. An empty one holds only for the same size:
    // stored at 900 bytes, it is looked for again at 1200.
    if (auto it = gTitles.find(path); it != gTitles.end() && (!it->second.title.empty() || it->second.size == size))
      return it->second.title;
  }
  std::string title = readTitle(path);
  std::lock_guard lk(gTitlesMu);
  gTitles[path] = chatTitleEntry{title, size};
  return title;
}

void chatTitleCacheClear() {
  std::lock_guard lk(gTitlesMu);
  gTitles.clear();
}

}  // namespace chat
