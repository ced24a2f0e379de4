/*
 * Turns one tool turn of a JSONL transcript into a list of steps. parseToolRun opens the file,
 * uses the line index to start near the wanted line, decodes record after record and passes the
 * tool-only ones to collectToolSteps. That adds a step for a call, with its label and detail taken
 * from the input, and marks the latest step on an error result. The steps vector carries over
 * between records, so a result can reach a step added earlier.
 */
#include "chat/tool_steps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "chat/line_index.hpp"
#include "chat/line_scanner.hpp"
#include "chat/transcript_location.hpp"
#include "chat/turn_text.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace chat {
namespace {
struct StepsFd {
  int fd;
  ~StepsFd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

ordered_json toJSON(const chatToolStep& s) {
  ordered_json j = ordered_json::object();
  j["name"] = s.name;
  // Empty texts and a false flag are left out, so a reader must take a missing key as empty or
  // false.
  if (!s.detail.empty()) j["detail"] = s.detail;
  if (s.failed) j["failed"] = true;
  if (!s.label.empty()) j["label"] = s.label;
  return j;
}

std::string toolStepLabel(const recordToolInput& in) {
  if (!in.isObject) return "";
  for (std::string_view v : {in.description, in.title, in.toolSummary, in.toolAction, in.summary})
    if (!util::isBlank(v)) return chatReasoningClipLine(v, 120);
  return "";
}

std::string toolStepDetail(const recordToolInput& in) {
  if (!in.isObject) return "";
  for (std::string_view v :
       {in.command, in.filePath, in.path, in.pattern, in.url, in.query, in.description, in.prompt}) {
    if (util::isBlank(v)) continue;
    std::string out;
    // npos is the largest size_t, so min gives the earlier break, or npos only when neither
    // occurs: "ls\r\npwd" is cut at 2 and becomes "ls …".
    if (size_t nl = std::min(v.find('\r'), v.find('\n')); nl != std::string_view::npos) {
      out = std::string(util::trimSpace(v.substr(0, nl))) + " …";
    } else {
      out = std::string(v);
    }
    // Cut at a character boundary: half a character would reach the client
    // as a replacement mark.
    if (out.size() > 160) out = std::string(util::cutUTF8(out, 160)) + "…";
    return out;
  }
  return "";
}

void collectToolSteps(const recordContent& content, std::vector<chatToolStep>& steps) {
  if (content.kind != jkind::array) return;
  for (const recordBlock& b : content.blocks) {
    if (b.kind != jkind::object) continue;
    if (b.type == "tool_use") {
      chatToolStep s;
      s.name = util::isBlank(b.name) ? "tool" : std::string(b.name);
      s.label = toolStepLabel(b.input);
      s.detail = toolStepDetail(b.input);
      steps.push_back(std::move(s));
    } else if (b.type == "tool_result" && b.isError && !steps.empty()) {
      steps.back().failed = true;
    }
  }
}

toolRun parseToolRun(const std::string& path, int64_t seq, size_t mostSteps) {
  toolRun out;
  int fd = openTranscript(path);
  if (fd < 0) {
    out.error = std::strerror(errno);
    return out;
  }
  StepsFd guard{fd};
  int64_t n = 0;
  if (seq > 1) {
    chatLineIndexRead idx = chatLineIndexFor(path);
    if (idx.error.empty()) {
      chatLineMark m = chatMarkAtOrBelow(idx.index, seq - 1);
      if (m.line > 0) {
        if (::lseek(fd, m.off, SEEK_SET) == m.off) n = m.line;
        else ::lseek(fd, 0, SEEK_SET);
      }
    }
  }
  chatLineScanner sc(fd);
  recordDecoder decoder;
  transcriptRecord rec;
  std::string runName;
  bool ended = false;
  while (!ended && sc.Scan()) {
    ++n;
    if (n < seq) continue;
    std::string_view line = util::trimSpace(sc.text());
    if (!line.starts_with('{')) continue;
    // Trimmed leading bytes no longer count as room: 2 blanks in a capacity of 4096 leave 4094.
    size_t room = sc.capacity() == 0 ? 0 : sc.capacity() - size_t(line.data() - sc.text().data());
    if (!decoder.decode(line, room, rec)) continue;
    if (rec.type != "user" && rec.type != "assistant") continue;
    const recordContent& content = rec.messageKind == jkind::object ? rec.messageContent : rec.content;
    contentText bt = blockText(content);
    if (bt.toolOnly) {
      if (!bt.tool.empty()) {
        // A record without a tool name, such as one of results only, never ends the run.
        if (runName.empty()) runName = bt.tool;
        else if (bt.tool != runName) {
          ended = true;
          break;
        }
      }
      collectToolSteps(content, out.steps);
      // Checked after the whole record: with a cap of 3, 2 steps held and 2 more calls, 4 are
      // returned.
      if (mostSteps > 0 && out.steps.size() >= mostSteps) ended = true;
    } else if (!util::isBlank(bt.text)) {
      ended = true;
    }
  }
  if (!ended && sc.failed()) out.error = sc.err();
  return out;
}

}  // namespace chat
