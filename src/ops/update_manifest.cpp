/*
 * Decides whether a manifest and the artifact beside it may be accepted. The path is opened
 * without following a link, read up to a cap, decoded strictly and checked member by member; then
 * the signature is verified over re-encoded canonical bytes, and only after that is the artifact
 * opened, sized and hashed. The verified descriptor and manifest bytes travel in a heldUpdate,
 * which owns the descriptor, so a caller can go on using exactly what was checked.
 * verifySignedUpdate runs the same path but keeps only the names.
 */
#include "ops/update_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <openssl/evp.h>
#include <re2/re2.h>

#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

namespace ops {
namespace {

std::string sysErr(const char* op, const std::string& path, int e) {
  return std::string(op) + " " + path + ": " + std::strerror(e);
}

// Reads the whole descriptor, at most `cap` + 1 bytes, so an oversized file
// is seen without reading all of it.
util::Result<std::string> readCapped(int fd, const std::string& path, size_t cap) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::fail(sysErr("read", path, errno));
    if (n == 0) break;
    out.append(buf, (size_t)n);
    // Stops after the chunk that passes the cap: with a cap of 65536 and full 16384-byte reads,
    // the fifth read ends the loop. The result is then longer than the cap, which is how the
    // caller tells an oversized file from one that fits, so it must compare the size itself.
    if (out.size() > cap) break;
  }
  return out;
}

// Exactly 64 hex digits of either case, the text form of 32 bytes. The later hexDecode result is
// dereferenced on the strength of this check.
bool hexDigits32(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit((unsigned char)c)) return false;
  return true;
}

// True only for a valid signature; a key OpenSSL rejects, a failed allocation and a mismatch all
// give false.
bool ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, (const unsigned char*)pub.data(), pub.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing and takes the message in one
  // call. Results are compared with 1 since OpenSSL can also return negative values for errors,
  // which would count as true.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, (const unsigned char*)sig.data(), sig.size(), (const unsigned char*)msg.data(),
                             msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Opens a path that must be a regular file, never through a link; the
// descriptor is checked again so a file swapped after the lstat is caught.
util::Result<int> openRegular(const std::string& path, const char* notRegular, struct stat* st) {
  if (::lstat(path.c_str(), st) != 0) return util::fail(sysErr("lstat", path, errno));
  if (!S_ISREG(st->st_mode)) return util::fail(notRegular);
  // O_NOFOLLOW makes a link swapped in after the lstat fail with ELOOP, and O_NONBLOCK keeps a
  // pipe swapped in there from blocking the open until a writer appears.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return util::fail(notRegular);
    return util::fail(sysErr("open", path, errno));
  }
  struct stat again;
  // The same inode on the same device means the opened file is the one lstat saw.
  if (::fstat(fd, &again) != 0 || !S_ISREG(again.st_mode) || again.st_ino != st->st_ino || again.st_dev != st->st_dev) {
    ::close(fd);
    return util::fail(notRegular);
  }
  *st = again;
  // The caller now owns the descriptor, and st describes the opened file, so a size check made on
  // it applies to what will be read.
  return fd;
}

// The digest of what `fd` holds from its current offset; with `limit` >= 0
// a file that turns out longer than that (it grew after its size was
// checked) is an error instead of being read on.
util::Result<std::string> sha256Fd(int fd, const std::string& path, int64_t limit = -1) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return util::fail("sha256: cannot initialise the digest");
  }
  std::string buf(1 << 20, '\0');
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because freeing the context may change errno.
      int e = errno;
      EVP_MD_CTX_free(ctx);
      return util::fail(sysErr("read", path, e));
    }
    if (n == 0) break;
    total += n;
    // With a limit of 10, an eleventh byte is refused. A file that ends early is not caught here;
    // its digest simply fails to match.
    if (limit >= 0 && total > limit) {
      EVP_MD_CTX_free(ctx);
      return util::fail("artifact changed while it was read");
    }
    EVP_DigestUpdate(ctx, buf.data(), (size_t)n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return std::string((const char*)md, len);
}

// The strict decoder's member table.
template <class T>
util::Status take(const json& v, const char* name, T& out);

// A null member counts as absent: the field keeps its default and the later checks deal with it. A
// null schema, for example, stays 0 and is refused as unsupported.
template <>
util::Status take(const json& v, const char* name, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return util::fail(util::sprintf("member %s must be a string", util::goQuote(name).c_str()));
  out = v.get<std::string>();
  return {};
}

template <>
util::Status take(const json& v, const char* name, int64_t& out) {
  if (v.is_null()) return {};
  // A number written as 5.0 is a float to the parser and is refused, even though its value is
  // whole.
  if (!v.is_number_integer())
    return util::fail(util::sprintf("member %s must be an integer", util::goQuote(name).c_str()));
  // Values above INT64_MAX are held as unsigned, so 9223372036854775808 is refused here instead of
  // wrapping to a negative size.
  if (v.is_number_unsigned() && v.get<uint64_t>() > (uint64_t)INT64_MAX)
    return util::fail(util::sprintf("member %s is out of range", util::goQuote(name).c_str()));
  out = v.get<int64_t>();
  return {};
}

}  // namespace

// One to 64 characters with no slash and no leading dot, so a version can serve as a single
// directory name and can't clash with the ".stage-" directories used while staging.
bool validUpdateVersion(std::string_view v) {
  static const RE2 re("^[0-9A-Za-z][0-9A-Za-z._+-]{0,63}$");
  return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), re);
}

// Signer and verifier must produce these bytes identically, so changing the order, a member name
// or the encoding invalidates existing signatures. The digest is lower-cased here, which lets a
// manifest that spells it in capitals match the same signature. The signature itself is left out,
// as it can't cover itself.
std::string updateManifest::canonicalBytes() const {
  ordered_json j = ordered_json::object();
  j["schema"] = schema;
  j["product"] = product;
  j["channel"] = channel;
  j["version"] = version;
  j["artifact"] = artifact;
  j["sha256"] = util::toLower(sha256);
  j["size"] = size;
  j["created_at"] = created_at;
  return util::jsonEncode(j);
}

// Keeps sha256 in the case it was read in, unlike the signed form.
ordered_json updateManifest::toJSON() const {
  ordered_json j = ordered_json::object();
  j["schema"] = schema;
  j["product"] = product;
  j["channel"] = channel;
  j["version"] = version;
  j["artifact"] = artifact;
  j["sha256"] = sha256;
  j["size"] = size;
  j["created_at"] = created_at;
  j["signature"] = signature;
  return j;
}

ordered_json verifiedUpdate::toJSON() const {
  ordered_json j = ordered_json::object();
  j["manifest"] = manifest.toJSON();
  j["manifest_path"] = manifest_path;
  j["artifact_path"] = artifact_path;
  return j;
}

util::Result<updateManifest> decodeUpdateManifest(std::string_view text) {
  // A stream is used because extraction stops after the first JSON value, leaving whatever follows
  // to be examined below.
  std::istringstream in{std::string(text)};
  json v;
  try {
    in >> v;
  } catch (const json::exception& e) { return util::fail(std::string("invalid manifest: ") + e.what()); }
  if (!v.is_object()) return util::fail("invalid manifest: the manifest must be a JSON object");
  updateManifest m;
  // An unknown name is an error rather than ignored, since canonicalBytes would not include it and
  // it would go unsigned. Missing members aren't reported here; they keep their defaults for
  // verification to refuse.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    util::Status s;
    if (k == "schema") s = take(*it, "schema", m.schema);
    else if (k == "product") s = take(*it, "product", m.product);
    else if (k == "channel") s = take(*it, "channel", m.channel);
    else if (k == "version") s = take(*it, "version", m.version);
    else if (k == "artifact") s = take(*it, "artifact", m.artifact);
    else if (k == "sha256") s = take(*it, "sha256", m.sha256);
    else if (k == "size") s = take(*it, "size", m.size);
    else if (k == "created_at") s = take(*it, "created_at", m.created_at);
    else if (k == "signature") s = take(*it, "signature", m.signature);
    else s = util::fail("unknown member " + util::goQuote(k));
    if (!s) return util::fail("invalid manifest: " + s.error());
  }
  // Picks up where the parser stopped: a final newline passes, while a second object after the
  // first does not.
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!util::trimSpace(rest).empty()) return util::fail("manifest contains trailing data");
  return m;
}

// Blanks around the text are tolerated. An empty key gets its own message, so a build without one
// can be told from a malformed one.
util::Result<std::string> parseUpdatePublicKey(std::string_view keyText) {
  std::string_view t = util::trimSpace(keyText);
  if (t.empty()) return util::fail("this build has no pinned update signing key");
  auto raw = util::base64Decode(t);
  if (!raw || raw->size() != 32) return util::fail("invalid pinned update signing key");
  return *raw;
}

util::Result<std::string> sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::fail(sysErr("open", path, errno));
  auto r = sha256Fd(fd, path);
  ::close(fd);
  return r;
}

heldUpdate::~heldUpdate() {
  if (artifactFd >= 0) ::close(artifactFd);
}

// The source gives up its descriptor by being set to -1. Without that both destructors would close
// the same number, perhaps one reused for another file by then.
heldUpdate::heldUpdate(heldUpdate&& o) noexcept
    : verified(std::move(o.verified)), manifestBytes(std::move(o.manifestBytes)), artifactFd(o.artifactFd) {
  o.artifactFd = -1;
}

util::Result<verifiedUpdate> verifySignedUpdate(const std::string& manifestPath, std::string_view pinnedKey,
                                                std::string_view channel) {
  // The held descriptor closes when this returns, so the result carries only names, which may
  // refer to other files later. Callers that go on to use the artifact's contents need the held
  // form.
  auto h = verifySignedUpdateHeld(manifestPath, pinnedKey, channel);
  if (!h) return util::fail(h.error());
  return h->verified;
}

util::Result<heldUpdate> verifySignedUpdateHeld(const std::string& manifestPath, std::string_view pinnedKey,
                                                std::string_view channel) {
  std::error_code ec;
  // Made absolute and normalised by text alone, so links aren't resolved. The artifact's directory
  // is later taken from this same path.
  std::string abs = std::filesystem::absolute(manifestPath, ec).lexically_normal().string();
  if (ec) return util::fail("abs " + manifestPath + ": " + ec.message());
  struct stat st;
  auto fd = openRegular(abs, "manifest must be a regular file, not a symlink", &st);
  if (!fd) return util::fail(fd.error());
  auto text = readCapped(*fd, abs, kMaxManifestBytes);
  ::close(*fd);
  if (!text) return util::fail(text.error());
  if (text->size() > kMaxManifestBytes) return util::fail("manifest is too large");

  auto mr = decodeUpdateManifest(*text);
  if (!mr) return util::fail(mr.error());
  const updateManifest& m = *mr;
  // These checks run before the signature is verified, so they give precise messages but prove
  // nothing about origin yet.
  if (m.schema != 1 || m.product != "tarvik-agent") return util::fail("unsupported update manifest");
  // Stops a manifest validly signed for one channel from being accepted by a build of another.
  if (m.channel != channel)
    return util::fail("channel mismatch: manifest=" + util::goQuote(m.channel) + " binary=" + util::goQuote(channel));
  if (!validUpdateVersion(m.version)) return util::fail("invalid version");
  // The name is joined to the manifest's directory, so a separator of either kind is refused:
  // "bin/agent" and "bin\agent" both fail.
  if (m.artifact.empty() || util::baseName(m.artifact) != m.artifact ||
      m.artifact.find_first_of("/\\") != std::string::npos)
    return util::fail("artifact must be a basename");
  if (m.size < 1) return util::fail("invalid artifact size");
  // Only the form is checked; the time is not compared with the clock.
  if (!util::parseRFC3339(m.created_at)) return util::fail("invalid created_at");
  if (!hexDigits32(m.sha256)) return util::fail("invalid SHA-256");
  auto key = parseUpdatePublicKey(pinnedKey);
  if (!key) return util::fail(key.error());
  auto sig = util::base64Decode(m.signature);
  if (!sig || sig->size() != 64) return util::fail("invalid signature encoding");
  // The message is rebuilt from the decoded fields, not taken from the file, so spacing and member
  // order in the file don't matter. Nothing named by the manifest is opened before this passes.
  if (!ed25519Verify(*key, m.canonicalBytes(), *sig)) return util::fail("signature verification failed");

  std::string artifactPath = util::joinPath(util::dirName(abs), m.artifact);
  struct stat ast;
  auto afd = openRegular(artifactPath, "artifact must be a regular file, not a symlink", &ast);
  if (!afd) return util::fail(afd.error());
  // A cheap comparison that avoids hashing a file of the wrong length.
  if ((int64_t)ast.st_size != m.size) {
    ::close(*afd);
    return util::fail(
        util::sprintf("artifact size mismatch: want %lld, got %lld", (long long)m.size, (long long)ast.st_size));
  }
  heldUpdate held;
  // Handed over at once, so the early returns below close the descriptor through the destructor.
  held.artifactFd = *afd;
  // Leaves the file offset at the end; later readers of this descriptor must use positioned reads
  // or rewind.
  auto digest = sha256Fd(*afd, artifactPath, m.size);
  if (!digest) return util::fail(digest.error());
  std::string want = *util::hexDecode(util::toLower(m.sha256));
  if (!util::constantTimeEqual(*digest, want)) return util::fail("artifact SHA-256 mismatch");
  held.verified = verifiedUpdate{m, abs, artifactPath};
  // Moved only now, as the last use of the text; these are the exact bytes that were decoded and
  // verified.
  held.manifestBytes = std::move(*text);
  return held;
}

}  // namespace ops
