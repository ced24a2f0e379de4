/*
 * Turns a multipart request body into a form of in-memory values and uploaded files, reading it in
 * chunks rather than loading it whole. The Content-Type is checked for a boundary, the preamble is
 * skipped, and each part's header then decides whether its content is collected as a value or as a
 * file. File content stays in memory while a shared budget lasts and then moves to a temporary
 * file. The resulting form owns those temporary files and unlinks them on destruction, so spooled
 * content must be copied out while the form is alive.
 */
#include "net/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "util/env.hpp"
#include "util/strings.hpp"

namespace net {

namespace {

// Splits "type; a=b; c=\"d\"" into the lower-case type and its parameters
// (names lower-cased, quoted values unescaped, RFC 5987 "name*" decoded).
std::pair<std::string, std::vector<std::pair<std::string, std::string>>> parseMediaParams(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> params;
  auto semi = v.find(';');
  std::string type = util::toLower(util::trimSpace(v.substr(0, semi)));
  size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
    size_t eq = v.find('=', i);
    // Text with no '=' after it ends the parse, and the parameters gathered so far are kept.
    if (eq == std::string_view::npos) break;
    std::string name = util::toLower(util::trimSpace(v.substr(i, eq - i)));
    i = eq + 1;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        // A backslash makes the next character literal, so \" adds a quote to the value instead of
        // ending it.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i++];
      }
      ++i;  // closing quote
      while (i < v.size() && v[i] != ';') ++i;
    } else {
      size_t end = v.find(';', i);
      value =
          std::string(util::trimSpace(v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end == std::string_view::npos ? v.size() : end;
    }
    if (name.ends_with("*")) {
      // charset'lang'percent-encoded
      auto q1 = value.find('\''), q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
      // For filename*=UTF-8''a%20b the text after the second quote decodes to "a b" and is stored
      // as "filename". A value with fewer than two quotes, or one that fails to decode, is
      // dropped.
      if (q2 != std::string::npos) {
        auto dec = percentDecode(value.substr(q2 + 1), false);
        if (dec) {
          name.pop_back();
          params.emplace_back(name, *dec);
          continue;
        }
      }
      continue;
    }
    // The first plain occurrence of a name wins: "a=1; a=2" keeps 1.
    bool have = false;
    for (auto& [k, _] : params)
      if (k == name) have = true;
    if (!have) params.emplace_back(name, value);
  }
  return {type, params};
}

// An absent parameter and an empty one both give "", so callers that must tell them apart have to
// scan the list themselves.
std::string param(const std::vector<std::pair<std::string, std::string>>& ps, std::string_view name) {
  for (auto& [k, v] : ps)
    if (k == name) return v;
  return "";
}

// Destination of the part being read. One of file and value is set, and spoolFd stays -1 until the
// part has moved to disk.
struct PartSink {
  FormFile* file = nullptr;      // file part
  std::string* value = nullptr;  // value part
  int spoolFd = -1;
};

}  // namespace

// Writes the in-memory data first, then the spool file if there is one. The caller keeps ownership
// of fd, and a failure can leave part of the content already written to it.
util::Status FormFile::copyTo(int fd) const {
  auto writeAll = [&](const char* p, size_t n) -> bool {
    while (n > 0) {
      // write may accept fewer bytes than asked, so the loop advances by what was taken and
      // retries after a signal.
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  if (!writeAll(data.data(), data.size())) return util::fail("write failed");
  if (!tempPath.empty()) {
    int in = ::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return util::fail("open spool file failed");
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(in);
        return util::fail("read spool file failed");
      }
      if (n == 0) break;
      if (!writeAll(buf, static_cast<size_t>(n))) {
        ::close(in);
        return util::fail("write failed");
      }
    }
    ::close(in);
  }
  return {};
}

// The source's list is emptied so that its destructor can't unlink files the new form now owns.
MultipartForm::MultipartForm(MultipartForm&& o) noexcept : values(std::move(o.values)), files(std::move(o.files)) {
  o.files.clear();
}
MultipartForm& MultipartForm::operator=(MultipartForm&& o) noexcept {
  if (this != &o) {
    // The files held so far are unlinked before their paths are overwritten, otherwise they would
    // stay on disk with no owner.
    for (auto& f : files)
      if (!f.tempPath.empty()) ::unlink(f.tempPath.c_str());
    values = std::move(o.values);
    files = std::move(o.files);
    o.files.clear();
  }
  return *this;
}
MultipartForm::~MultipartForm() {
  for (auto& f : files)
    if (!f.tempPath.empty()) ::unlink(f.tempPath.c_str());
}

// Returns the first file with this field name, or null. The pointer refers into the form's own
// list, so it must not outlive the form.
const FormFile* MultipartForm::file(std::string_view field) const {
  for (auto& f : files)
    if (f.fieldName == field) return &f;
  return nullptr;
}
std::string MultipartForm::value(std::string_view field) const {
  for (auto& [k, v] : values)
    if (k == field) return v;
  return "";
}

util::Status checkMultipartType(const Request& r) {
  auto [type, params] = parseMediaParams(r.headers.get("Content-Type"));
  if (type != "multipart/form-data" && type != "multipart/mixed")
    return util::fail("request Content-Type isn't multipart/form-data");
  // An empty boundary is refused too, since the parser would otherwise treat every "--" at a line
  // start as a delimiter.
  if (param(params, "boundary").empty()) return util::fail("no multipart boundary param in Content-Type");
  return {};
}

util::Result<MultipartForm> parseMultipartForm(Request& r, size_t bodyCap, size_t maxMemory) {
  if (auto st = checkMultipartType(r); !st) return util::fail(st.error());
  std::string boundary = param(parseMediaParams(r.headers.get("Content-Type")).second, "boundary");

  MultipartForm form;
  const std::string dash = "--" + boundary;
  const std::string delim = "\r\n" + dash;
  std::string buf;
  size_t total = 0;
  bool eof = false;
  // Values may use the memory budget plus a fixed allowance, as file parts
  // spill to disk but values cannot.
  int64_t memLeft = static_cast<int64_t>(maxMemory) + (10 << 20);
  // File parts draw on their own budget, shared between them. With maxMemory at 32 MiB, values may
  // take 42 MiB and files 32 MiB.
  int64_t fileMemLeft = static_cast<int64_t>(maxMemory);

  // Appends the next chunk to buf and sets eof when a read yields nothing. A request without a
  // body counts as an empty one.
  auto fill = [&]() -> util::Status {
    if (eof) return {};
    if (!r.body) {
      eof = true;
      return {};
    }
    size_t before = buf.size();
    auto n = r.body->read(buf, 64 * 1024);
    if (!n) return util::fail("multipart: NextPart: " + n.error());
    if (*n == 0) eof = true;
    // Counts bytes as they arrive, so the cap covers preamble, headers and content already erased
    // from buf. A body of exactly bodyCap bytes passes.
    total += buf.size() - before;
    if (total > bodyCap) return util::fail("http: request body too large");
    return {};
  };

  // Find the first boundary line (the preamble is ignored).
  for (;;) {
    auto pos = buf.find(dash);
    if (pos != std::string::npos && (pos == 0 || buf.compare(pos - 2, 2, "\r\n") == 0)) {
      buf.erase(0, pos + dash.size());
      break;
    }
    if (eof) return util::fail("multipart: NextPart: EOF");
    // Keeps enough of the tail for a boundary split between two reads, plus the CRLF that has to
    // precede it.
    if (buf.size() > dash.size() + 2) buf.erase(0, buf.size() - dash.size() - 2);
    if (auto st = fill(); !st) return util::fail(st.error());
  }

  for (;;) {
    // After a boundary: "--" ends the body, else CRLF and the part's header.
    while (buf.size() < 2 && !eof)
      if (auto st = fill(); !st) return util::fail(st.error());
    // Returning here leaves anything after the closing boundary unparsed.
    if (buf.starts_with("--")) return form;
    // Transport padding after the boundary is allowed.
    size_t crlf;
    while ((crlf = buf.find("\r\n")) == std::string::npos) {
      if (eof) return util::fail("multipart: NextPart: EOF");
      if (auto st = fill(); !st) return util::fail(st.error());
    }
    buf.erase(0, crlf + 2);
    size_t hend;
    // A part may have no header at all, in which case the blank line comes first and the CRLF CRLF
    // search is not needed.
    while ((hend = buf.find("\r\n\r\n")) == std::string::npos && !buf.starts_with("\r\n")) {
      if (eof) return util::fail("multipart: NextPart: EOF");
      if (buf.size() > 64 * 1024) return util::fail("multipart: NextPart: header too large");
      if (auto st = fill(); !st) return util::fail(st.error());
    }
    Headers ph;
    if (buf.starts_with("\r\n")) {
      buf.erase(0, 2);
    } else {
      for (auto& line : util::split(std::string_view(buf).substr(0, hend), "\r\n")) {
        auto colon = line.find(':');
        if (colon == std::string::npos) return util::fail("multipart: NextPart: malformed MIME header line: " + line);
        ph.add(std::string(util::trimSpace(line.substr(0, colon))),
               std::string(util::trimSpace(line.substr(colon + 1))));
      }
      buf.erase(0, hend + 4);
    }
    auto [disp, dparams] = parseMediaParams(ph.get("Content-Disposition"));
    std::string name = param(dparams, "name");
    // Presence of the parameter makes a file part, even when it is empty, as in filename="".
    bool hasFilename = false;
    for (auto& [k, v] : dparams)
      if (k == "filename") hasFilename = true;

    PartSink sink;
    std::string valueBuf;
    if (hasFilename) {
      form.files.emplace_back();
      // The pointer holds only until the next emplace_back on files, which is why the sink is
      // rebuilt for each part.
      sink.file = &form.files.back();
      sink.file->fieldName = name;
      sink.file->fileName = param(dparams, "filename");
      sink.file->contentType = ph.get("Content-Type");
      sink.file->headers = ph;
    } else {
      sink.value = &valueBuf;
    }
    auto emit = [&](std::string_view data) -> util::Status {
      if (data.empty()) return {};
      if (sink.value) {
        memLeft -= static_cast<int64_t>(data.size());
        if (memLeft < 0) return util::fail("multipart: message too large");
        sink.value->append(data);
        return {};
      }
      FormFile& f = *sink.file;
      f.size += data.size();
      // With a budget of 100, a chunk of 80 stays in memory and leaves 20. A following chunk of 30
      // doesn't fit, so the 80 bytes move to disk, the budget returns to 100, and the rest of the
      // part goes straight to the file.
      if (sink.spoolFd < 0 && fileMemLeft - static_cast<int64_t>(data.size()) >= 0) {
        fileMemLeft -= static_cast<int64_t>(data.size());
        f.data.append(data);
        return {};
      }
      if (sink.spoolFd < 0) {
        std::string dir = env::get("TMPDIR");
        if (dir.empty()) dir = "/tmp";
        std::string tmpl = dir + "/multipart-XXXXXX";
        sink.spoolFd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (sink.spoolFd < 0) return util::fail("multipart: cannot create temporary file");
        // mkostemp has replaced the X's in place. Recording the path before any write lets the
        // form's destructor remove the file if a later step fails.
        f.tempPath = tmpl;
        // The part so far moves to the spool file, so memory holds nothing of it.
        fileMemLeft += static_cast<int64_t>(f.data.size());
        std::string head = std::move(f.data);
        f.data.clear();
        if (::write(sink.spoolFd, head.data(), head.size()) != static_cast<ssize_t>(head.size()))
          return util::fail("multipart: writing temporary file failed");
      }
      if (::write(sink.spoolFd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        return util::fail("multipart: writing temporary file failed");
      return {};
    };

    // The part's content runs until CRLF "--boundary".
    bool partDone = false;
    util::Status err;
    while (!partDone) {
      auto pos = buf.find(delim);
      if (pos != std::string::npos) {
        err = emit(std::string_view(buf).substr(0, pos));
        buf.erase(0, pos + delim.size());
        partDone = true;
        break;
      }
      // The last delim.size() bytes are held back because they may begin a delimiter that the next
      // read completes. For boundary "xyz" the delimiter is 7 bytes, so a buffer of 100 emits 93.
      if (buf.size() > delim.size()) {
        size_t keep = delim.size();
        err = emit(std::string_view(buf).substr(0, buf.size() - keep));
        buf.erase(0, buf.size() - keep);
        if (!err) break;
      }
      // Tested after the search, so a delimiter in the final chunk is still found. Reaching the
      // end without one means a truncated body.
      if (eof) {
        err = util::fail("multipart: NextPart: EOF");
        break;
      }
      if (auto st = fill(); !st) {
        err = st;
        break;
      }
    }
    // Success and failure both come through here, so the descriptor is closed exactly once. The
    // file itself stays, reachable by tempPath.
    if (sink.spoolFd >= 0) ::close(sink.spoolFd);
    if (!err) return util::fail(err.error());
    // Stored only once the part is complete. Repeated names are all kept in body order, and
    // value() returns the first.
    if (sink.value) form.values.emplace_back(name, std::move(valueBuf));
  }
}

}  // namespace net
