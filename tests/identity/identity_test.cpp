// The device registry: registration, token digests, re-registration proof,
// the shared file between processes, failed writes, expiry and pruning.
#include <chrono>

#include "identity_store_fixture.hpp"
#include "re2/re2.h"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/timefmt.hpp"

using namespace std::chrono_literals;
using identity_test::Ed25519Key;
using identity_test::StoreFixture;

namespace {

// Exercises the device registry through the fixture's store and, where the stored form matters,
// through the JSON file on disk. Further IdentityStore objects opened on the same path play the
// part of other processes, so a change must travel through the file to be seen by both sides. The
// expiry and pruning tests install a fake clock before registering anything, because ages are
// measured from the creation and last-seen times. Results are read through their err member, which
// is true on success.
class IdentityTest : public StoreFixture {
 protected:
  // Reads the disk afresh on each call, so it shows what was written, not what a store holds in
  // memory. value() throws if the file cannot be read, which fails the test.
  json fileJSON() { return json::parse(util::readFile(devicesPath).value()); }
  std::string fileText() { return util::readFile(devicesPath).value(); }
  // Writes a device record straight into the file (as another process or an
  // older build would) and returns the text written.
  void writeFile(const std::string& text) { ASSERT_TRUE(util::writeFileAtomic(devicesPath, text)); }
};

TEST_F(IdentityTest, NewDeviceIdTokenAndFileForm) {
  auto res = store->Register("", "Pixel", "inst-1");
  ASSERT_TRUE(res.err);
  EXPECT_FALSE(res.existed);
  // The lengths here and in the token pattern match randB64(6) and randB64(32), checked further
  // down.
  EXPECT_TRUE(RE2::FullMatch(res.device.ID, "dev-[A-Za-z0-9_-]{8}")) << res.device.ID;
  EXPECT_TRUE(RE2::FullMatch(res.token, "[A-Za-z0-9_-]{43}")) << res.token;
  EXPECT_TRUE(util::parseRFC3339(res.device.Created));
  EXPECT_EQ(store->TokenDevice(res.token), res.device.ID);

  std::string text = fileText();
  // Only the digest is stored: the token itself is nowhere in the file.
  EXPECT_EQ(text.find(res.token), std::string::npos);
  EXPECT_NE(text.find(util::sha256Hex(res.token)), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("[\n  {\n    \"id\": ", 0), 0u) << text;  // two-space indent
  EXPECT_NE(text.back(), '\n');
  json arr = json::parse(text);
  ASSERT_EQ(arr.size(), 1u);
  const json& d = arr[0];
  // Fields still at their defaults are left out of the record instead of being written as false or
  // empty.
  for (const char* absent :
       {"token", "pubkey", "last_seen", "revoked", "trusted", "last_ip", "exec_seen", "wake_topic"})
    EXPECT_FALSE(d.contains(absent)) << absent;
  EXPECT_EQ(d["label"], "Pixel");
  EXPECT_EQ(d["install_id"], "inst-1");
  // Folder 0700, file 0600.
  EXPECT_EQ(identity_test::fileMode(util::dirName(devicesPath)), 0700u);
  EXPECT_EQ(identity_test::fileMode(devicesPath), 0600u);
}

TEST_F(IdentityTest, ReRegistrationNeedsProofOfTheKey) {
  Ed25519Key key, other;
  std::string pub = key.publicB64();
  auto first = store->Register(pub, "phone", "");
  ASSERT_TRUE(first.err);
  // Trust and revocation are both set so that the proven registration can show that it keeps one
  // and clears the other.
  ASSERT_TRUE(store->SetTrusted(first.device.ID, true).found);
  ASSERT_TRUE(store->Revoke(first.device.ID).found);

  // Knowing the public key is not enough: a new, untrusted device.
  auto noProof = store->Register(pub, "attacker", "");
  ASSERT_TRUE(noProof.err);
  EXPECT_FALSE(noProof.existed);
  EXPECT_NE(noProof.device.ID, first.device.ID);
  EXPECT_FALSE(noProof.device.Trusted);
  // The challenge text matches and only the signing key differs, so the signature alone decides
  // the refusal.
  auto badProof =
      store->Register(pub, "attacker", "", identity::RegisterProof{"challenge-1", other.sign("challenge-1")});
  EXPECT_FALSE(badProof.existed);
  // Neither failed attempt may touch the original record.
  EXPECT_TRUE(store->Get(first.device.ID)->Revoked);

  // With a signature by the private key: the same device, fresh token, trust
  // kept, revocation cleared.
  auto proven = store->Register(pub, "", "inst-2", identity::RegisterProof{"challenge-2", key.sign("challenge-2")});
  ASSERT_TRUE(proven.err);
  EXPECT_TRUE(proven.existed);
  EXPECT_EQ(proven.device.ID, first.device.ID);
  EXPECT_EQ(proven.device.Created, first.device.Created);
  // The empty label passed in leaves the stored one alone, while the non-empty install id replaces
  // the empty one.
  EXPECT_EQ(proven.device.Label, "phone");
  EXPECT_EQ(proven.device.InstallID, "inst-2");
  EXPECT_TRUE(proven.device.Trusted);
  EXPECT_FALSE(proven.device.Revoked);
  EXPECT_NE(proven.token, first.token);
  EXPECT_EQ(store->TokenDevice(proven.token), first.device.ID);
  // Issuing a fresh token ends the old one, so a device has to switch to the new token after
  // registering again.
  EXPECT_FALSE(store->TokenDevice(first.token));

  // An empty key always makes a new device.
  auto a = store->Register("", "x", ""), b = store->Register("", "x", "");
  EXPECT_NE(a.device.ID, b.device.ID);
}

TEST_F(IdentityTest, OlderFileWithPlainTokensIsConverted) {
  const std::string plain = "PLAIN-token-from-an-older-build-0123456789a";
  ASSERT_TRUE(util::ensureDir(util::dirName(devicesPath)));
  writeFile(R"([{"id":"dev-old00001","label":"pc","token":")" + plain +
            R"(","created":"2026-01-01T00:00:00Z","trusted":true}, null, {"id":"","token":"x"}])");
  identity::IdentityStore s(devicesPath);
  EXPECT_EQ(s.TokenDevice(plain), "dev-old00001");
  std::string text = fileText();
  EXPECT_EQ(text.find(plain), std::string::npos) << text;
  json arr = json::parse(text);
  // Three entries went in; the null and the one with an empty id are dropped during conversion.
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_FALSE(arr[0].contains("token"));
  EXPECT_EQ(arr[0]["token_sha256"], util::sha256Hex(plain));
  EXPECT_EQ(arr[0]["trusted"], true);
}

TEST_F(IdentityTest, RevocationByAnotherProcessSurvivesTheServersFlush) {
  auto [id, token] = addDevice();
  // The server has unwritten last-seen data ...
  ASSERT_TRUE(store->TokenDevice(token));
  // Touch keeps the address in memory until flushSeen, so the revocation below reaches the file
  // first.
  store->Touch(id, "203.0.113.4");
  // ... while the `devices` command, another process, revokes the device.
  {
    identity::IdentityStore cli(devicesPath);
    ASSERT_TRUE(cli.Revoke(id).found);
  }
  // The server's flush merges into the file instead of overwriting it.
  ASSERT_TRUE(store->flushSeen());
  // One record now carries both changes: the revocation from the other store and the address from
  // this one.
  json d = fileJSON()[0];
  EXPECT_EQ(d["revoked"], true);
  EXPECT_EQ(d["last_ip"], "203.0.113.4");
  EXPECT_FALSE(store->TokenDevice(token));
}

TEST_F(IdentityTest, ChangesOfOneProcessAreKeptByAnothersWrites) {
  auto [a, ta] = addDevice("a");
  identity::IdentityStore other(devicesPath);
  // The empty string only fills the pair's second slot, as the token is not needed here.
  auto [b, tb] = std::pair{other.Register("", "b", "").device.ID, std::string()};
  // This process has not re-read the file, yet its own change keeps b.
  ASSERT_TRUE(store->SetTrusted(a, true).found);
  // A newly opened store has no memory of earlier changes, so what it returns must come from the
  // file.
  identity::IdentityStore fresh(devicesPath);
  EXPECT_TRUE(fresh.Get(a)->Trusted);
  EXPECT_TRUE(fresh.Get(b));
  // A running server picks up another process's change at its next lookup.
  ASSERT_TRUE(other.Revoke(a).found);
  EXPECT_FALSE(store->TokenDevice(ta));
}

TEST_F(IdentityTest, FailedWriteReportsAndKeepsMemoryAsTheFile) {
  auto [id, token] = addDevice();
  // The registry path becomes a folder: every write fails.
  ASSERT_EQ(::unlink(devicesPath.c_str()), 0);
  // A folder at the file's path blocks the write even for root, which removing permissions would
  // not.
  ASSERT_EQ(::mkdir(devicesPath.c_str(), 0700), 0);
  auto c = store->Revoke(id);
  EXPECT_FALSE(c.err);
  // A change that was not saved must not show in memory either, or the device would seem revoked
  // until the next restart.
  EXPECT_FALSE(store->Get(id)->Revoked);
  EXPECT_TRUE(store->TokenDevice(token));
  EXPECT_FALSE(store->SetTrusted(id, true).err);
  EXPECT_FALSE(store->Get(id)->Trusted);
  auto reg = store->Register("", "new", "");
  EXPECT_FALSE(reg.err);
  // No token is handed out for a device that was not saved.
  EXPECT_TRUE(reg.token.empty());
  EXPECT_EQ(store->List().size(), 1u);
  auto pk = store->SetPubKey(id, Ed25519Key().publicB64());
  // A repeat of the stored key also gives set == false, so err is what reveals the failed write.
  EXPECT_FALSE(pk.set);
  EXPECT_FALSE(pk.err);
}

TEST_F(IdentityTest, PubKeyAndSignatures) {
  auto [id, token] = addDevice();
  Ed25519Key key, other;
  auto r = store->SetPubKey(id, key.publicB64());
  EXPECT_TRUE(r.set);
  // Storing the same key again is neither a change nor a conflict; a different key is a conflict
  // and leaves the first in place.
  r = store->SetPubKey(id, key.publicB64());
  EXPECT_FALSE(r.set);
  EXPECT_FALSE(r.conflict);
  r = store->SetPubKey(id, other.publicB64());
  EXPECT_TRUE(r.conflict);
  EXPECT_EQ(store->Get(id)->PubKeyB64, key.publicB64());
  EXPECT_FALSE(store->SetPubKey("dev-unknown", key.publicB64()).set);

  EXPECT_TRUE(store->VerifyEd25519(id, "nonce", key.sign("nonce")));
  EXPECT_FALSE(store->VerifyEd25519(id, "nonce", other.sign("nonce")));
  EXPECT_FALSE(store->VerifyEd25519(id, "other", key.sign("nonce")));
  EXPECT_FALSE(store->VerifyEd25519("dev-unknown", "nonce", key.sign("nonce")));
  ASSERT_TRUE(store->Revoke(id).found);
  // This key and message verified above, so only the revocation can cause the refusal.
  EXPECT_FALSE(store->VerifyEd25519(id, "nonce", key.sign("nonce")));
}

TEST_F(IdentityTest, SnapshotWakeTopicsAndExecSeen) {
  auto [a, ta] = addDevice("a");
  auto [b, tb] = addDevice("b");
  auto [c, tc] = addDevice("c");
  // The owner token belongs to no registered device, so there is no snapshot for it.
  EXPECT_FALSE(store->Snapshot(identity_test::kOwner));
  EXPECT_EQ(store->Snapshot(ta)->ID, a);
  EXPECT_TRUE(store->SetWakeTopic(a, "t1"));
  EXPECT_TRUE(store->SetWakeTopic(b, "t1"));
  EXPECT_TRUE(store->SetWakeTopic(c, "t2"));
  EXPECT_FALSE(store->SetWakeTopic("dev-none", "t"));
  ASSERT_TRUE(store->Revoke(c).found);
  auto topics = store->WakeTopics();
  // Two devices share t1, which is listed once, and t2 is missing because its only device is
  // revoked. Asking for that device's topic directly still returns t2.
  EXPECT_EQ(topics, std::vector<std::string>{"t1"});
  EXPECT_EQ(store->WakeTopic(c), "t2");
  EXPECT_TRUE(store->SetExecSeen(a));
  // The result tells whether the device exists, not whether the flag changed, so repeating the
  // call still succeeds.
  EXPECT_TRUE(store->SetExecSeen(a));
  EXPECT_FALSE(store->SetExecSeen("dev-none"));
  // dump() without arguments writes no spaces, hence none after the colon, unlike in the indented
  // file.
  EXPECT_EQ(fileJSON().dump().find("\"exec_seen\":true") != std::string::npos, true);
}

TEST_F(IdentityTest, SweepRules) {
  util::FakeClock clock;
  util::ScopedClock use(clock);
  auto [never, t1] = addDevice("never");
  auto [seen, t2] = addDevice("seen");
  auto [trusted, t3] = addDevice("trusted", true);
  auto [old, t4] = addDevice("old");
  // One sighting at day 0 is enough to spare this device in both sweeps below.
  store->markSeen(seen);
  ASSERT_TRUE(store->Revoke(old).found);

  clock.advance(24h * 8);
  auto r = store->Sweep(util::now(), 24h * 7, 24h * 30);
  // At day 8 the unseen device has passed the 7-day limit. The seen and trusted ones are spared,
  // and the one already revoked is not reported again.
  EXPECT_EQ(r.revoked, std::vector<std::string>{never});
  EXPECT_TRUE(r.deleted.empty());
  clock.advance(24h * 23);  // 31 days after creation, never seen
  r = store->Sweep(util::now(), 24h * 7, 24h * 30);
  // Ids are random, so both lists are sorted before they are compared.
  std::sort(r.deleted.begin(), r.deleted.end());
  std::vector<std::string> gone{never, old};
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(r.deleted, gone);
  EXPECT_FALSE(store->Get(old));
  EXPECT_FALSE(store->Get(trusted)->Revoked);
  EXPECT_FALSE(store->Get(seen)->Revoked);
  // Opening the file anew shows that the deletion was saved, not just made in memory.
  EXPECT_FALSE(identity::IdentityStore(devicesPath).Get(old));
}

TEST_F(IdentityTest, PruneStaleWithSupersede) {
  util::FakeClock clock;
  util::ScopedClock use(clock);
  auto [caller, t4] = addDevice("laptop");
  clock.advance(1h);
  auto [oldest, t1] = addDevice("laptop");
  clock.advance(1h);
  auto [seenLater, t2] = addDevice("laptop");
  clock.advance(1h);
  auto [newest, t3] = addDevice("laptop");
  clock.advance(1h);
  store->markSeen(seenLater);  // seen after the newest was created
  // Nothing is 7 days old at hour 4, so only supersede can act. The device from hour 1 gives way
  // to the one from hour 3; the caller, from hour 0, is older still but is spared by its id.
  auto r = store->PruneStale(7, caller, true);
  EXPECT_EQ(r.ids, std::vector<std::string>{oldest});
  EXPECT_FALSE(store->Get(newest)->Revoked);
  EXPECT_FALSE(store->Get(seenLater)->Revoked);
  EXPECT_FALSE(store->Get(caller)->Revoked);
  // Without supersede only staleness counts.
  clock.advance(24h * 8);
  r = store->PruneStale(7, caller, false);
  // Their last activity was at hours 3 and 4, over 8 days ago. The device revoked earlier is not
  // counted twice.
  EXPECT_EQ(r.ids.size(), 2u);  // newest and seenLater; the caller is kept
  EXPECT_FALSE(store->Get(caller)->Revoked);
}

TEST_F(IdentityTest, PruneGroupIgnoresCaseAndSpares) {
  auto [a, ta] = addDevice("Büro-PC");
  auto [b, tb] = addDevice("BÜRO-pc");
  auto [keep, tk] = addDevice("büro-pc");
  auto [caller, tc] = addDevice("büro-pc");
  auto [trusted, tt] = addDevice("büro-pc", true);
  auto [other, to] = addDevice("other");
  // Five labels match once case is folded, including Ü and ü. Two devices are spared by the ids
  // passed in and one by its trust, which leaves a and b.
  auto r = store->PruneGroup("BÜRO-PC", keep, caller);
  std::sort(r.ids.begin(), r.ids.end());
  std::vector<std::string> want{a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(r.ids, want);
  // An empty label selects nothing rather than everything.
  EXPECT_TRUE(store->PruneGroup("", "", "").ids.empty());
  for (const auto& id : {keep, caller, trusted, other}) EXPECT_FALSE(store->Get(id)->Revoked) << id;
}

TEST(RandB64, Lengths) {
  // Each character holds 6 bits and no padding is added: 6 bytes are 48 bits, or 8 characters, and
  // 32 bytes are 256 bits, or 43 after rounding up.
  EXPECT_EQ(identity::randB64(6).size(), 8u);
  EXPECT_EQ(identity::randB64(32).size(), 43u);
  EXPECT_NE(identity::randB64(32), identity::randB64(32));
}

TEST(DeviceStale, ReferenceTime) {
  identity::Device d;
  auto cutoff = *util::parseRFC3339("2026-03-10T00:00:00Z");
  d.Created = "2026-03-01T00:00:00Z";
  // With no last-seen time the creation date counts, and it lies nine days before the cutoff.
  EXPECT_TRUE(identity::deviceStale(d, cutoff));
  d.LastSeen = "2026-03-11T00:00:00Z";
  EXPECT_FALSE(identity::deviceStale(d, cutoff));
  d.LastSeen = "garbage";
  // An unreadable last-seen time means not stale. Falling back to the creation date would have
  // given the opposite answer.
  EXPECT_FALSE(identity::deviceStale(d, cutoff));
}

}  // namespace
