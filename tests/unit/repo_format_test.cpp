// Repository format: configuration bytes, Open outcomes, keys, password
// change, the blob frame, damage and the atomic write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "repo/compress.h"
#include "repo/keys.h"
#include "repo/repo.h"
#include "repo_testutil.h"

namespace vw::repo {
namespace {

using testing::TempDirTest;
namespace stdfs = std::filesystem;
using platform::kErrAccessDenied;

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class FormatTest : public TempDirTest {
 protected:
  std::unique_ptr<Repo> MustCreate(const std::string& dir, const std::string& password) {
    auto r = Repo::Create(dir, password, "PC1", "Docs", "j1", clock_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : nullptr;
  }
  FakeClock clock_{testing::Mar5()};
};

TEST_F(FormatTest, ConfigFileBytes) {
  auto r = MustCreate(P("plain"), "");
  const std::string want = "{\n"
                           "  \"format\": \"morvane-backup\",\n"
                           "  \"version\": 1,\n"
                           "  \"id\": \"" + r->Cfg().ID + "\",\n"
                           "  \"created\": \"2024-03-05T14:30:00Z\",\n"
                           "  \"computer\": \"PC1\",\n"
                           "  \"job_name\": \"Docs\",\n"
                           "  \"job_id\": \"j1\",\n"
                           "  \"chunker\": {\n"
                           "    \"min\": 524288,\n"
                           "    \"avg_bits\": 20,\n"
                           "    \"max\": 8388608\n"
                           "  }\n"
                           "}";
  EXPECT_EQ(ReadHost(P("plain/morvane-backup.json")), want);
  EXPECT_THAT(r->Cfg().ID, ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_FALSE(r->Encrypted());
  EXPECT_EQ(Names(P("plain")), (std::vector<std::string>{"README.txt", "data", "morvane-backup.json", "points"}));

  auto e = MustCreate(P("enc"), "secret");
  auto j = ParseJSON(ReadHost(P("enc/morvane-backup.json")));
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "id", "created", "computer",
                                            "job_name", "job_id", "chunker", "encryption"}));
  const Json& enc = (*j)["encryption"];
  std::vector<std::string> ekeys;
  for (auto it = enc.begin(); it != enc.end(); ++it) ekeys.push_back(it.key());
  EXPECT_EQ(ekeys, (std::vector<std::string>{"kdf", "iter", "salt", "key"}));
  EXPECT_EQ(enc["kdf"], "pbkdf2-sha256");
  EXPECT_EQ(enc["iter"], 300000);
  EXPECT_EQ(enc["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ(Base64Decode(enc["salt"].get<std::string>())->size(), 16u);
  EXPECT_EQ(enc["key"].get<std::string>().size(), 80u);
  EXPECT_EQ(Base64Decode(enc["key"].get<std::string>())->size(), 60u);
}

TEST_F(FormatTest, CreateReadmeAndRefusals) {
  auto r = MustCreate(P("r"), "");
  EXPECT_EQ(ReadHost(P("r/README.txt")),
            "This folder is a Vaultwick backup.\r\n\r\n"
            "To restore files: install Vaultwick from the Vaultwick website,\r\n"
            "then open Restore, choose \"Open another backup folder\" and pick this folder.\r\n"
            "If the backup is encrypted you need its password.\r\n\r\n"
            "Do not edit, rename or delete files inside this folder.\r\n");
  EXPECT_TRUE(Exists(P("r")));
  EXPECT_FALSE(Exists(P("nothing")));

  const std::string before = ReadHost(P("r/morvane-backup.json"));
  auto again = Repo::Create(P("r"), "pw", "PC2", "Other", "j2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "a backup already exists in this folder");
  EXPECT_EQ(ReadHost(P("r/morvane-backup.json")), before);

  Faults().Fail("mkdir", "points", kErrAccessDenied);
  auto denied = Repo::Create(P("x"), "", "PC1", "Docs", "j1");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), kErrAccessDenied);
  Faults().Clear();

  Faults().Fail("create", "morvane-backup.json", platform::kErrDiskFull);
  auto full = Repo::Create(P("y"), "", "PC1", "Docs", "j1");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), platform::kErrDiskFull);
  EXPECT_TRUE(stdfs::is_directory(P("y/data")));  // the folders stay
}

// A valid encrypted configuration made by hand, so that the iteration count
// and every member can be chosen.
Json encryptedConfig(const std::string& password, int64_t iter, std::string master = std::string(32, 'k')) {
  Json j;
  j["format"] = "morvane-backup";
  j["version"] = 1;
  j["id"] = "0123456789abcdef";
  j["created"] = "2024-03-05T14:30:00Z";
  j["computer"] = "PC1";
  j["job_name"] = "Docs";
  j["job_id"] = "j1";
  j["chunker"] = {{"min", 524288}, {"avg_bits", 20}, {"max", 8388608}};
  std::string salt(16, 's');
  auto kek = passwordKey(password, salt, static_cast<int>(iter > 0 ? iter : 1));
  auto wrapped = wrapMasterKey(*kek, master);
  j["encryption"] = {{"kdf", "pbkdf2-sha256"}, {"iter", iter}, {"salt", Base64Encode(salt)},
                     {"key", Base64Encode(*wrapped)}};
  return j;
}

struct OpenCase {
  const char* name;
  std::function<void(Json&)> mutate;  // nullptr: no config file at all
  const char* password;
  // Exactly one of these describes the outcome.
  const Error* fixed = nullptr;
  const char* text = nullptr;
  bool ok = false;
};

TEST_F(FormatTest, OpenOutcomes) {
  const Json base = encryptedConfig("pw", 1000);
  auto plain = [](Json& j) { j.erase("encryption"); };
  const OpenCase cases[] = {
      {"no config", nullptr, "pw", &ErrNotRepo},
      {"not JSON", [](Json& j) { j = "not json {"; }, "pw", &ErrNotRepo},
      {"other format", [](Json& j) { j["format"] = "morvane-backup2"; }, "pw", &ErrNotRepo},
      {"format of wrong type", [](Json& j) { j["format"] = 1; }, "pw", &ErrNotRepo},
      {"member of wrong type", [](Json& j) { j["chunker"]["min"] = "big"; }, "pw", &ErrNotRepo},
      {"newer version", [](Json& j) { j["version"] = 2; }, "pw", nullptr,
       "this backup was made by a newer version of Vaultwick; please update the software"},
      {"plain ignores password", plain, "whatever", nullptr, nullptr, true},
      {"plain without password", plain, "", nullptr, nullptr, true},
      {"encrypted without password", [](Json&) {}, "", &ErrNeedPassword},
      {"wrong password", [](Json&) {}, "nope", &ErrWrongPassword},
      {"right password, own iteration count", [](Json&) {}, "pw", nullptr, nullptr, true},
      {"key shorter than nonce and tag",
       [](Json& j) { j["encryption"]["key"] = Base64Encode(std::string(27, 'x')); }, "pw", &ErrDamaged},
      {"salt not base64", [](Json& j) { j["encryption"]["salt"] = "***"; }, "pw", &ErrDamaged},
      {"iterations below range", [](Json& j) { j["encryption"]["iter"] = 999; }, "pw", &ErrDamaged},
      {"iterations above range", [](Json& j) { j["encryption"]["iter"] = 10000001; }, "pw", &ErrDamaged},
      {"chunker min 0 means defaults", [](Json& j) { j["chunker"] = {{"min", 0}, {"avg_bits", 99}, {"max", -5}}; },
       "pw", nullptr, nullptr, true},
      {"no chunker means defaults", [](Json& j) { j.erase("chunker"); }, "pw", nullptr, nullptr, true},
      {"max above 64 MiB", [](Json& j) { j["chunker"]["max"] = (int64_t{64} << 20) + 1; }, "pw", &ErrDamaged},
      {"min above max", [](Json& j) { j["chunker"]["min"] = 9000000; }, "pw", &ErrDamaged},
      {"avg_bits above 62", [](Json& j) { j["chunker"]["avg_bits"] = 63; }, "pw", &ErrDamaged},
      {"avg_bits negative", [](Json& j) { j["chunker"]["avg_bits"] = -1; }, "pw", &ErrDamaged},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = P("case" + std::to_string(n++));
    stdfs::create_directories(dir);
    if (c.mutate) {
      Json j = base;
      c.mutate(j);
      WriteHost(dir + "/morvane-backup.json", j.is_string() ? j.get<std::string>() : DumpJSON(j, 2));
    }
    auto r = Repo::Open(dir, c.password);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    if (c.fixed) {
      EXPECT_TRUE(Is(r.error(), *c.fixed)) << r.error().message();
    }
    if (c.text) {
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
}

TEST_F(FormatTest, OpenReturnsReadFailureAsIs) {
  MustCreate(P("r"), "");
  Faults().Fail("open", "morvane-backup.json", kErrAccessDenied);
  auto r = Repo::Open(P("r"), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kErrAccessDenied);
  EXPECT_FALSE(Is(r.error(), ErrNotRepo));
}

TEST_F(FormatTest, KeyDerivationIsFrozen) {
  std::string master;
  for (int i = 0; i < 32; ++i) master += static_cast<char>(i);
  DerivedKeys k = deriveKeys(master);
  EXPECT_EQ(HexEncode(k.encryption.view()), "64d28105796dbc8799325538249bcaffa144393e48e68408e9e0e09013b1d064");
  EXPECT_EQ(HexEncode(k.identifier.view()), "2e4791906e761e4f9b23e290128ea97fe09957f1dc6634213982f60eb549013d");
}

TEST_F(FormatTest, BlobIdentifiers) {
  auto plain = MustCreate(P("p"), "");
  // SHA-256 of "abc".
  EXPECT_EQ(plain->BlobID("abc").Hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto a = MustCreate(P("a"), "pw");
  auto b = MustCreate(P("b"), "pw");
  EXPECT_NE(a->BlobID("abc").Hex(), plain->BlobID("abc").Hex());
  EXPECT_NE(a->BlobID("abc").Hex(), b->BlobID("abc").Hex());  // keyed per repository
  EXPECT_EQ(a->BlobID("abc"), a->BlobID("abc"));
}

TEST_F(FormatTest, ChangePasswordKeepsBlobsAndRetiresOldPassword) {
  auto r = MustCreate(P("r"), "old");
  const std::string data = randomBytes(5000, 1);
  const BlobId id = r->BlobID(data);
  ASSERT_TRUE(r->PutBlob(id, data, true));
  const Config before = r->Cfg();

  ASSERT_TRUE(r->ChangePassword("new"));
  EXPECT_NE(r->Cfg().Enc->Salt, before.Enc->Salt);
  EXPECT_NE(r->Cfg().Enc->Key, before.Enc->Key);
  EXPECT_EQ(r->Cfg().ID, before.ID);

  // The file holds 300000 even when the old count was another.
  Json j = encryptedConfig("pw", 2000);
  WriteHost(P("r2/morvane-backup.json"), DumpJSON(j, 2));
  auto r2 = Repo::Open(P("r2"), "pw");
  ASSERT_TRUE(r2) << r2.error().message();
  ASSERT_TRUE((*r2)->ChangePassword("pw2"));
  EXPECT_EQ((*ParseJSON(ReadHost(P("r2/morvane-backup.json"))))["encryption"]["iter"], 300000);

  auto reopened = Repo::Open(P("r"), "new");
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto got = (*reopened)->GetBlob(id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, data);
  auto old = Repo::Open(P("r"), "old");
  ASSERT_FALSE(old);
  EXPECT_TRUE(Is(old.error(), ErrWrongPassword));

  EXPECT_EQ(r->ChangePassword("").error().message(), "password cannot be empty");
  auto plain = MustCreate(P("p"), "");
  EXPECT_EQ(plain->ChangePassword("x").error().message(), "this backup is not encrypted");
}

TEST_F(FormatTest, ChangePasswordNeverLosesTheConfig) {
  auto r = MustCreate(P("r"), "old");
  const std::string before = ReadHost(P("r/morvane-backup.json"));
  const Config cfg = r->Cfg();
  Faults().Fail("rename", "morvane-backup.json", kErrAccessDenied);
  auto st = r->ChangePassword("new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), kErrAccessDenied);
  Faults().Clear();
  EXPECT_EQ(ReadHost(P("r/morvane-backup.json")), before);
  EXPECT_EQ(r->Cfg().Enc->Key, cfg.Enc->Key);
  // The new file is kept beside the old one.
  int temps = 0;
  for (const auto& n : Names(P("r")))
    if (n.rfind("morvane-backup.json.tmp", 0) == 0) ++temps;
  EXPECT_EQ(temps, 1);
  EXPECT_TRUE(Repo::Open(P("r"), "old"));
}

// Two first backups into one folder at the same moment: the one that comes
// second never replaces the first one's configuration (whose points would
// then be unreadable); it is told the backup exists and opens that one.
TEST_F(FormatTest, CreateNeverReplacesAConfigMadeMeanwhile) {
  for (const std::string password : {"", "secret"}) {
    SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
    const std::string dir = P(password.empty() ? "race" : "race-enc");
    bool first = true;
    Faults().SetHook([&](const std::string& op, const std::string& path) -> std::optional<Error> {
      // The other installation's create runs to its end just after this
      // one found no repository.
      if (first && op == "mkdir" && path == dir) {
        first = false;
        EXPECT_TRUE(Repo::Create(dir, password, "PC2", "Docs", "other"));
      }
      return std::nullopt;
    });
    auto mine = Repo::Create(dir, password, "PC1", "Docs", "mine");
    Faults().Clear();
    ASSERT_FALSE(mine);
    EXPECT_EQ(mine.error().message(), "a backup already exists in this folder");
    auto opened = Repo::Open(dir, password);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ((*opened)->Cfg().JobID, "other");
  }
}

// Data whose deflated form is exactly `below` bytes shorter than the 97 %
// limit (0: exactly at it), found by mixing random and repeated bytes.
std::optional<std::string> dataAtLimit(size_t n, size_t below) {
  const std::string noise = randomBytes(n, 7);
  for (size_t k = 0; k <= n; ++k) {
    std::string d = noise.substr(0, k) + std::string(n - k, 'a');
    std::string out;
    if (!compress::DeflateRawBelow(d, n * 4, out)) continue;
    if (out.size() == n * 97 / 100 - below) return d;
  }
  return std::nullopt;
}

TEST_F(FormatTest, FrameFlagsAndSizes) {
  auto exact = dataAtLimit(2000, 0);
  auto under = dataAtLimit(2000, 1);
  ASSERT_TRUE(exact && under);
  struct Case {
    const char* name;
    std::string data;
    bool compress;
    bool deflated;
  };
  const Case cases[] = {
      {"64 bytes are never deflated", std::string(64, 'a'), true, false},
      {"65 bytes of one letter are", std::string(65, 'a'), true, true},
      {"compression not asked", std::string(4096, 'a'), false, false},
      {"random data does not shrink", randomBytes(4096, 3), true, false},
      {"deflated exactly at 97 %", *exact, true, false},
      {"deflated one byte below 97 %", *under, true, true},
      {"empty", "", true, false},
  };
  for (bool encrypted : {false, true}) {
    auto r = MustCreate(P(encrypted ? "e" : "p"), encrypted ? "pw" : "");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (encrypted ? " (encrypted)" : " (plain)"));
      const BlobId id = r->BlobID(c.data);
      auto put = r->PutBlob(id, c.data, c.compress);
      ASSERT_TRUE(put) << put.error().message();
      EXPECT_EQ(put->Compressed, c.deflated);
      const std::string file = ReadHost(P(std::string(encrypted ? "e" : "p") + "/data/" +
                                          id.Hex().substr(0, 2) + "/" + id.Hex()));
      ASSERT_GE(file.size(), 4u);
      EXPECT_EQ(file.substr(0, 3), "HB1");
      EXPECT_EQ(file[3], (c.deflated ? 1 : 0) | (encrypted ? 2 : 0));
      EXPECT_EQ(static_cast<int64_t>(file.size()), put->Written);
      if (!c.deflated) {
        EXPECT_EQ(file.size(), c.data.size() + (encrypted ? 32 : 4));
      }
      if (!encrypted && !c.deflated) {
        EXPECT_EQ(file.substr(4), c.data);
      }
      auto got = r->GetBlob(id.Hex());
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.data);
      EXPECT_TRUE(r->HasBlob(id));
    }
  }
}

TEST_F(FormatTest, InflationStopsAtTheCap) {
  auto r = MustCreate(P("p"), "");
  std::string big((size_t{64} << 20) + 4096, 'z');
  std::string deflated;
  ASSERT_TRUE(compress::ZlibDeflateRawBelow(big, big.size(), deflated));
  auto got = r->decode(std::string("HB1\x01", 4) + deflated, "x");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), size_t{64} << 20);
  // A stream cut short is damage.
  auto cut = r->decode(std::string("HB1\x01", 4) + deflated.substr(0, deflated.size() / 2), "x");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), ErrDamaged));
}

// Inflation sizes its output from the input: data that shrank a little or
// a thousandfold comes back whole, and bytes after the stream are ignored.
TEST_F(FormatTest, InflationGivesBackTheDataWhateverItsRatio) {
  struct Case {
    const char* name;
    std::string data;
    std::string after;  // appended to the deflated stream
  };
  const Case cases[] = {
      {"random", randomBytes(70'000, 5), ""},
      {"text", [] {
         std::string t;
         for (int i = 0; t.size() < 300'000; ++i) t += "line " + std::to_string(i * 7919 % 1000) + " of a report\n";
         return t;
       }(), ""},
      {"zeros", std::string(size_t{12} << 20, '\0'), ""},
      {"one byte", "x", ""},
      {"bytes after the end", std::string(5000, 'q'), "trailing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string deflated;
    ASSERT_TRUE(compress::ZlibDeflateRawBelow(c.data, c.data.size() + 64, deflated));
    auto got = compress::InflateRaw(deflated + c.after);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == c.data) << got->size() << " bytes against " << c.data.size();
  }
}

TEST_F(FormatTest, DamagedBlobs) {
  auto plain = MustCreate(P("p"), "");
  auto enc = MustCreate(P("e"), "pw");
  const std::string d1 = randomBytes(3000, 11), d2 = randomBytes(3000, 12);
  const std::string zeros(3000, '\0');
  struct Stored {
    BlobId id;
    std::string path;
  };
  auto store = [&](Repo& r, const std::string& data, bool compress) {
    BlobId id = r.BlobID(data);
    EXPECT_TRUE(r.PutBlob(id, data, compress));
    return Stored{id, r.Dir() + "/data/" + id.Hex().substr(0, 2) + "/" + id.Hex()};
  };
  struct Case {
    const char* name;
    // Damages the repository and returns the identifier text to read.
    std::function<std::string(Repo&)> damage;
    const Error* fixed;
    const char* text;
  };
  const Case cases[] = {
      {"moved under another name",
       [&](Repo& r) {
         Stored a = store(r, d1, false), b = store(r, d2, false);
         WriteHost(b.path, ReadHost(a.path));
         return b.id.Hex();
       },
       &ErrDamaged, nullptr},
      {"truncated",
       [&](Repo& r) {
         Stored a = store(r, d1, false);
         std::string f = ReadHost(a.path);
         WriteHost(a.path, f.substr(0, f.size() - 1));
         return a.id.Hex();
       },
       &ErrDamaged, nullptr},
      {"truncated deflated",
       [&](Repo& r) {
         Stored a = store(r, zeros, true);
         std::string f = ReadHost(a.path);
         WriteHost(a.path, f.substr(0, f.size() - 3));
         return a.id.Hex();
       },
       &ErrDamaged, nullptr},
      {"bad magic",
       [&](Repo& r) {
         Stored a = store(r, d1, false);
         std::string f = ReadHost(a.path);
         f[2] = '2';
         WriteHost(a.path, f);
         return a.id.Hex();
       },
       &ErrDamaged, nullptr},
      {"shorter than a header",
       [&](Repo& r) {
         Stored a = store(r, d1, false);
         WriteHost(a.path, "HB");
         return a.id.Hex();
       },
       &ErrDamaged, nullptr},
      {"missing",
       [&](Repo& r) {
         Stored a = store(r, d1, false);
         stdfs::remove(a.path);
         return a.id.Hex();
       },
       nullptr, "missing"},
      {"short identifier", [&](Repo& r) { return store(r, d1, false).id.Hex().substr(1); }, &ErrDamaged,
       nullptr},
      {"identifier that is not hexadecimal",
       [&](Repo&) { return std::string("../../../../../../../../../../../../../../../../etc/passwd0123456").substr(0, 64); },
       &ErrDamaged, nullptr},
  };
  for (Repo* r : {plain.get(), enc.get()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (r->Encrypted() ? " (encrypted)" : " (plain)"));
      const std::string id = c.damage(*r);
      auto got = r->GetBlob(id);
      ASSERT_FALSE(got);
      if (c.fixed) {
        EXPECT_TRUE(Is(got.error(), *c.fixed)) << got.error().message();
      }
      if (c.text) {
        EXPECT_EQ(got.error().message(), "a data block is missing (" + id.substr(0, 12) + "\u2026)");
      }
    }
  }

  // A plain blob copied into the encrypted repository, under the name the
  // same data has there, is not authentic.
  Stored p = store(*plain, d1, false);
  const BlobId eid = enc->BlobID(d1);
  WriteHost(enc->Dir() + "/data/" + eid.Hex().substr(0, 2) + "/" + eid.Hex(), ReadHost(p.path));
  auto wrongKind = enc->GetBlob(eid);
  ASSERT_FALSE(wrongKind);
  EXPECT_TRUE(Is(wrongKind.error(), ErrDamaged));

  // An encrypted blob read without keys asks for the password.
  Stored e = store(*enc, d2, false);
  WriteHost(plain->Dir() + "/data/" + e.id.Hex().substr(0, 2) + "/" + e.id.Hex(), ReadHost(e.path));
  auto needPw = plain->GetBlob(e.id);
  ASSERT_FALSE(needPw);
  EXPECT_TRUE(Is(needPw.error(), ErrNeedPassword));

  // A short identifier never reaches the disk; a read failure comes back as is.
  int ops = 0;
  Faults().SetHook([&](const std::string&, const std::string&) {
    ++ops;
    return std::optional<Error>();
  });
  EXPECT_FALSE(plain->GetBlob(std::string(63, 'a')));
  EXPECT_EQ(ops, 0);
  Faults().Clear();
  Faults().Fail("open", e.id.Hex().substr(0, 20), platform::kErrSharingViolation);
  auto busy = plain->GetBlob(e.id);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), platform::kErrSharingViolation);
}

TEST_F(FormatTest, PutBlobKeepsAnExistingTwin) {
  auto r = MustCreate(P("p"), "");
  const std::string data = randomBytes(1000, 5);
  const BlobId id = r->BlobID(data);
  ASSERT_TRUE(r->PutBlob(id, data, false));
  Faults().Fail("rename", id.Hex(), kErrAccessDenied);
  auto again = r->PutBlob(id, data, false);
  ASSERT_TRUE(again) << again.error().message();
  Faults().Clear();
  EXPECT_EQ(*r->GetBlob(id), data);
  EXPECT_EQ(Names(P("p/data/" + id.Hex().substr(0, 2))), std::vector<std::string>{id.Hex()});

  // Without a twin, a failed rename is a write failure and leaves nothing.
  const std::string other = randomBytes(1000, 6);
  const BlobId oid = r->BlobID(other);
  Faults().Fail("rename", oid.Hex(), kErrAccessDenied);
  auto failed = r->PutBlob(oid, other, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), kErrAccessDenied);
  Faults().Clear();
  EXPECT_FALSE(r->HasBlob(oid));
  for (const auto& n : Names(P("p/data/" + oid.Hex().substr(0, 2)))) EXPECT_EQ(n.find(".tmp"), std::string::npos);
}

TEST_F(FormatTest, WriteAtomic) {
  struct Case {
    const char* name;
    ReplaceMode mode;
    std::function<void(platform::FaultFS&)> faults;
    bool ok;
    const char* content;  // of the final path afterwards; nullptr: absent
    bool tempKept;
  };
  const Case cases[] = {
      {"plain write", ReplaceMode::kReplace, [](platform::FaultFS&) {}, true, "new", false},
      {"write fails", ReplaceMode::kReplace,
       [](platform::FaultFS& f) { f.FailWritesAfter("target", 1); }, false, "old", false},
      {"flush fails", ReplaceMode::kReplace,
       [](platform::FaultFS& f) { f.Fail("sync", "target", platform::kErrDiskFull); }, false, "old", false},
      {"close fails", ReplaceMode::kReplace,
       [](platform::FaultFS& f) { f.Fail("close", "target", platform::kErrNetNameDeleted); }, false, "old", false},
      {"first rename fails: replaced", ReplaceMode::kReplace,
       [](platform::FaultFS& f) { f.Fail("rename", "target", kErrAccessDenied, true); }, true, "new", false},
      {"both renames fail: both gone", ReplaceMode::kReplace,
       [](platform::FaultFS& f) { f.Fail("rename", "target", kErrAccessDenied); }, false, nullptr, false},
      {"keep old: old stays, new kept beside", ReplaceMode::kKeepOld,
       [](platform::FaultFS& f) { f.Fail("rename", "target", kErrAccessDenied, true); }, false, "old", true},
      {"existing counts as written", ReplaceMode::kExistingIsWritten,
       [](platform::FaultFS& f) { f.Fail("rename", "target", kErrAccessDenied); }, true, "old", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = P("w" + std::to_string(n++));
    WriteHost(dir + "/target", "old");
    c.faults(Faults());
    auto st = writeAtomic(dir + "/target", "new", c.mode);
    Faults().Clear();
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    if (c.content) {
      EXPECT_EQ(ReadHost(dir + "/target"), c.content);
    } else {
      EXPECT_FALSE(stdfs::exists(dir + "/target"));
    }
    int temps = 0;
    for (const auto& name : Names(dir))
      if (name.rfind("target.tmp", 0) == 0) {
        ++temps;
        EXPECT_THAT(name, ::testing::MatchesRegex("target\\.tmp[0-9a-f]{6}"));
      }
    EXPECT_EQ(temps, c.tempKept ? 1 : 0);
  }
}

}  // namespace
}  // namespace vw::repo
