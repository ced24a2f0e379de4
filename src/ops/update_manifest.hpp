#pragma once
// Signed update manifests: a small JSON document beside an update artifact,
// signed with Ed25519 by the release key whose public half is pinned into
// the build. Verification refuses rather than guesses: links, oversized or
// loosely formed manifests, a wrong channel, a bad version or name, a size
// or digest mismatch each have their own message.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace ops {

inline constexpr size_t kMaxManifestBytes = 65536;

struct updateManifest {
  int64_t schema = 0;
  std::string product;
  std::string channel;
  std::string version;
  std::string artifact;
  std::string sha256;
  int64_t size = 0;
  std::string created_at;
  std::string signature;

  // The signed bytes: the first eight members in order, compact, sha256
  // lower-cased, "<", ">" and "&" escaped.
  std::string canonicalBytes() const;
  // All nine members as read.
  ordered_json toJSON() const;
};

struct verifiedUpdate {
  updateManifest manifest;
  std::string manifest_path;
  std::string artifact_path;

  ordered_json toJSON() const;
};

// Decodes a manifest strictly: exactly the known members, each of its own
// type; anything but blanks after the object is "manifest contains
// trailing data".
util::Result<updateManifest> decodeUpdateManifest(std::string_view text);

// The pinned key text as 32 raw bytes, or the message for an empty or
// unusable key.
util::Result<std::string> parseUpdatePublicKey(std::string_view keyText);

// "^[0-9A-Za-z][0-9A-Za-z._+-]{0,63}$".
bool validUpdateVersion(std::string_view v);

util::Result<verifiedUpdate> verifySignedUpdate(const std::string& manifestPath, std::string_view pinnedKey,
                                                std::string_view channel);

// A verification that keeps what it checked, so that what is staged is
// what was verified even when the names are swapped afterwards: the
// manifest's bytes and the artifact's open descriptor (a regular file,
// opened without following a link; read to its end once, so rewind or use
// positioned reads).
struct heldUpdate {
  verifiedUpdate verified;
  std::string manifestBytes;
  int artifactFd = -1;  // owned

  heldUpdate() = default;
  heldUpdate(heldUpdate&& o) noexcept;
  heldUpdate& operator=(heldUpdate&&) = delete;
  ~heldUpdate();
};
util::Result<heldUpdate> verifySignedUpdateHeld(const std::string& manifestPath, std::string_view pinnedKey,
                                                std::string_view channel);

// SHA-256 of a file read in chunks (never whole), as 32 raw bytes.
util::Result<std::string> sha256File(const std::string& path);

}  // namespace ops
