// Restore points: names, the point files' bytes, saving, listing, loading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <istream>

#include "repo/compress.h"
#include "repo/pointio.h"
#include "repo/repo.h"
#include "repo_testutil.h"

namespace vw::repo {
namespace {

using testing::TempDirTest;
namespace stdfs = std::filesystem;

// Reads through an istream to the end of the data and checks failed() only then, so that text cut
// short by a decoding error is not mistaken for a shorter one. It uses EXPECT because the ASSERT
// macros need a function returning void.
std::string gunzip(std::string_view gz) {
  compress::GunzipBuf buf(gz, 1 << 30);
  std::istream in(&buf);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(buf.failed());
  return s;
}

std::string gzip(std::string_view s) {
  compress::GzipWriter w;
  w.Write(s);
  return w.Finish();
}

// Repeats one byte value through the whole id. The callers pass numbers, not digits: idOf(1) is
// bytes of 0x01, and its hex form is "01" thirty-two times, not a row of ones.
BlobId idOf(char c) {
  BlobId id;
  id.bytes.fill(static_cast<uint8_t>(c));
  return id;
}

// The strings hold characters that the JSON writes as escapes (<, >, & and U+2028) and a
// backslash. The entries are out of path order on purpose for the tests: b.txt, Empty, a.txt here
// must come back as Empty, a.txt, b.txt. The two file times differ by one nanosecond, which a
// detour through a double would lose.
Point samplePoint(const std::string& name) {
  Point p;
  p.Name = name;
  p.Started = testing::Mar5();
  p.Finished = testing::Mar5().Add(std::chrono::seconds(5));
  p.Status = "ok";
  p.Computer = "PC<1>";
  p.Job = "A&B";
  p.Sources = {{"C:\\Data", "C_Data"}};
  p.Files = 2;
  p.Folders = 1;
  p.TotalSize = 300;
  p.NewFiles = 2;
  p.ReadBytes = 300;
  p.NewBlocks = 2;
  p.NewStored = 340;
  p.Snapshot = true;
  p.Note = "x\u2028y";
  p.Entries = {
      {"C_Data/b.txt", false, 200, 1709649000000000001, {idOf(2), idOf(3)}},
      {"C_Data/Empty", true, 0, 0, {}},
      {"C_Data/a.txt", false, 100, 1709649000000000000, {idOf(1)}},
  };
  return p;
}

class PointsTest : public TempDirTest {
 protected:
  // Records a failure and returns null, since ASSERT cannot be used where a value is returned. An
  // empty password gives a plain repository, any other an encrypted one.
  std::unique_ptr<Repo> MustCreate(const std::string& dir, const std::string& password = "") {
    auto r = Repo::Create(dir, password, "PC1", "Docs", "j1");
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : nullptr;
  }
  // A plain point file with the given JSON, written around the facade.
  void WriteRaw(const Repo& r, const std::string& file, std::string_view json) {
    // The explicit length 4 keeps the NUL, the flags byte of a plain file; built from the bare
    // literal, the string would end after "HB1".
    WriteHost(r.Dir() + "/points/" + file, std::string("HB1\0", 4) + gzip(json));
  }
};

TEST(PointNameTest, Validity) {
  struct Case {
    const char* name;
    bool valid;
  };
  // The date and time must exist, not just have the right shape: February 29 passes in 2024 and
  // fails in 2023, and hour 24 or minute 60 fails. A suffix is a dash with digits after it.
  // Separators and dots are refused, which keeps a name from pointing outside the points folder.
  const Case cases[] = {
      {"2024-03-05_143000", true},     {"2024-03-05_143000-2", true},  {"2024-03-05_143000-17", true},
      {"2024-02-29_235959", true},     {"2024-13-05_143000", false},   {"2024-03-05_1430", false},
      {"../x", false},                 {"2024-03-05_143000.sum", false}, {"2024-03-05_143000-", false},
      {"2024-03-05_143000-x", false},  {"2024-03-05_143000/..", false}, {"2024-03-05_143000\\a", false},
      {"2023-02-29_120000", false},    {"2024-03-05_243000", false},   {"2024-03-05_146000", false},
      {"2024-03-05 143000", false},    {"2024-03-32_143000", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validPointName(c.name), c.valid) << c.name;
}

TEST(PointNameTest, TakenNamesGetASuffix) {
  // The expected names are in local time, so the zone is pinned; tzset makes the C library take up
  // the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  const Time t = Time::FromLocalCivil(2024, 3, 5, 15, 4, 5);
  EXPECT_EQ(newPointName(t, {}), "2024-03-05_150405");
  // The first point of a second has no suffix, so numbering of the later ones starts at 2 and goes
  // on to the first free number.
  EXPECT_EQ(newPointName(t, {"2024-03-05_150405"}), "2024-03-05_150405-2");
  EXPECT_EQ(newPointName(t, {"2024-03-05_150405", "2024-03-05_150405-2"}), "2024-03-05_150405-3");
  // The name is in local time whatever offset the start carries.
  EXPECT_EQ(newPointName(t.In(3600), {}), "2024-03-05_150405");
}

TEST_F(PointsTest, FileBytes) {
  auto r = MustCreate(P("p"));
  Point p = samplePoint("2024-03-05_143000");
  ASSERT_TRUE(r->SavePoint(p));

  const std::string sum = ReadHost(P("p/points/2024-03-05_143000.sum"));
  ASSERT_EQ(sum.substr(0, 4), std::string("HB1\0", 4));  // gzip inside, never DEFLATE-framed
  // Left without its closing brace because both files begin with this text: the .sum ends it with
  // "}\n", while the .hbp goes on with the entries member. A change to the order or escaping of
  // members shows up in both comparisons.
  const std::string summary =
      "{\"name\":\"2024-03-05_143000\",\"started\":\"2024-03-05T14:30:00Z\","
      "\"finished\":\"2024-03-05T14:30:05Z\",\"status\":\"ok\",\"computer\":\"PC\\u003c1\\u003e\","
      "\"job\":\"A\\u0026B\",\"sources\":[{\"path\":\"C:\\\\Data\",\"label\":\"C_Data\"}],\"files\":2,"
      "\"folders\":1,\"total_size\":300,\"new_files\":2,\"changed\":0,\"removed\":0,\"skipped\":0,"
      "\"read_bytes\":300,\"new_blocks\":2,\"new_stored\":340,\"snapshot\":true,\"note\":\"x\\u2028y\"";
  // The first four bytes are the frame, the gzip stream starts after them.
  EXPECT_EQ(gunzip(sum.substr(4)), summary + "}\n");
  EXPECT_EQ(summaryJSON(p), summary + "}\n");

  const std::string hbp = ReadHost(P("p/points/2024-03-05_143000.hbp"));
  ASSERT_EQ(hbp.substr(0, 4), std::string("HB1\0", 4));
  const std::string h1(64, '1'), h2 = std::string(64, '2'), h3 = std::string(64, '3');
  auto hex = [](char c) { return idOf(c).Hex(); };
  // Entries are written in byte order of their paths, so "Empty" comes before "a.txt" because 'E'
  // (0x45) sorts below 'a' (0x61). Members without a value are left out: the folder has no size,
  // time or blob list, and the files have no "d".
  EXPECT_EQ(gunzip(hbp.substr(4)),
            summary + ",\"entries\":[" +
                "{\"p\":\"C_Data/Empty\",\"d\":true}," +
                "{\"p\":\"C_Data/a.txt\",\"s\":100,\"m\":1709649000000000000,\"c\":[\"" + hex(1) + "\"]}," +
                "{\"p\":\"C_Data/b.txt\",\"s\":200,\"m\":1709649000000000001,\"c\":[\"" + hex(2) + "\",\"" +
                hex(3) + "\"]}]}\n");

  // Encrypted: flags 2, never 3.
  auto e = MustCreate(P("e"), "pw");
  Point q = samplePoint("2024-03-05_143000");
  ASSERT_TRUE(e->SavePoint(q));
  // Index 3 is the flags byte that follows "HB1"; it is 0 in the plain files above.
  EXPECT_EQ(ReadHost(P("e/points/2024-03-05_143000.hbp"))[3], 2);
  EXPECT_EQ(ReadHost(P("e/points/2024-03-05_143000.sum"))[3], 2);
}

TEST_F(PointsTest, RoundTripAndNameFromFile) {
  for (const char* pw : {"", "pw"}) {
    SCOPED_TRACE(*pw ? "encrypted" : "plain");
    const std::string dir = P(*pw ? "e" : "p");
    auto r = MustCreate(dir, pw);
    Point p = samplePoint("2024-03-05_143000");
    p.Name = "2024-03-05_143000";
    ASSERT_TRUE(r->SavePoint(p));
    Point later = samplePoint("2024-03-06_080000");
    // Eighteen hours after March 5, 14:30 is 08:30 on March 6, so this point is the later one by
    // its start as well as by its name.
    later.Started = testing::Mar5().Add(std::chrono::hours(18));
    ASSERT_TRUE(r->SavePoint(later));

    auto loaded = r->LoadPoint("2024-03-05_143000");
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(loaded->Entries.size(), 3u);
    // Indexes follow the saved order, not that of samplePoint: b.txt, first in the sample, is now
    // at 2.
    EXPECT_EQ(loaded->Entries[0].P, "C_Data/Empty");
    EXPECT_TRUE(loaded->Entries[0].Dir);
    EXPECT_EQ(loaded->Entries[2].C, (std::vector<BlobId>{idOf(2), idOf(3)}));
    EXPECT_EQ(loaded->Entries[2].M, 1709649000000000001);
    EXPECT_EQ(loaded->Computer, "PC<1>");
    EXPECT_EQ(loaded->Note, "x\u2028y");
    EXPECT_TRUE(loaded->Started.Equal(testing::Mar5()));
    EXPECT_EQ(loaded->Sources.size(), 1u);

    // A copy under another valid name lists and loads under that name in a
    // plain repository; in an encrypted one the name is bound to the file.
    stdfs::copy_file(dir + "/points/2024-03-05_143000.sum", dir + "/points/2024-01-01_000000.sum");
    stdfs::copy_file(dir + "/points/2024-03-05_143000.hbp", dir + "/points/2024-01-01_000000.hbp");
    auto list = r->ListPoints();
    ASSERT_TRUE(list) << list.error().message();
    std::vector<std::string> names;
    for (const auto& s : *list) names.push_back(s.Name);
    auto copy = r->LoadPoint("2024-01-01_000000");
    if (*pw) {
      // The copy fails to open under its new name, but a listing passes over a summary it cannot
      // read as long as another one can be read. Loading the copy directly does report the damage.
      EXPECT_EQ(names, (std::vector<std::string>{"2024-03-05_143000", "2024-03-06_080000"}));
      ASSERT_FALSE(copy);
      EXPECT_TRUE(Is(copy.error(), ErrDamaged));
    } else {
      // The JSON inside the copy still says 2024-03-05_143000, so the name shown here can only
      // come from the file name.
      EXPECT_EQ(names, (std::vector<std::string>{"2024-01-01_000000", "2024-03-05_143000", "2024-03-06_080000"}));
      ASSERT_TRUE(copy);
      EXPECT_EQ(copy->Name, "2024-01-01_000000");
    }
  }
}

TEST_F(PointsTest, ListingRules) {
  auto r = MustCreate(P("p"));
  Point p = samplePoint("2024-03-05_143000");
  ASSERT_TRUE(r->SavePoint(p));
  // The first three files hold a good summary, so nothing but their names can keep them out of the
  // list. The two after them have valid names and contents that fail: one is not gzip, the other
  // has a string where a number belongs.
  WriteRaw(*r, "junk.sum", summaryJSON(p));
  WriteRaw(*r, "2024-03-07_000000.tmp.sum", summaryJSON(p));
  WriteRaw(*r, "2024-03-05_143000.sum.tmpabcdef", summaryJSON(p));
  WriteHost(P("p/points/2024-03-08_000000.sum"), std::string("HB1\0not gzip", 12));
  WriteRaw(*r, "2024-03-09_000000.sum", "{\"files\":\"many\"}\n");
  auto list = r->ListPoints();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "2024-03-05_143000");

  // When every point fails, the first failure is the answer.
  stdfs::remove(P("p/points/2024-03-05_143000.sum"));
  // With the good summary gone, the validly named ones left are those of March 8 and 9, both
  // damaged. The listing must now fail, since an empty list would look like a repository without
  // backups.
  list = r->ListPoints();
  ASSERT_FALSE(list);
  EXPECT_TRUE(Is(list.error(), ErrDamaged));

  // An encrypted point seen without keys asks for the password.
  auto e = MustCreate(P("e"), "pw");
  Point q = samplePoint("2024-03-10_000000");
  ASSERT_TRUE(e->SavePoint(q));
  stdfs::copy_file(P("e/points/2024-03-10_000000.sum"), P("p/points/2024-03-10_000000.sum"));
  // The two damaged summaries are still in the folder, yet the answer is ErrNeedPassword and not
  // ErrDamaged: a missing password is what the user can do something about.
  list = r->ListPoints();
  ASSERT_FALSE(list);
  EXPECT_TRUE(Is(list.error(), ErrNeedPassword));

  // No points folder: the operating system's not-found error.
  stdfs::remove_all(P("p/points"));
  list = r->ListPoints();
  ASSERT_FALSE(list);
  EXPECT_TRUE(platform::IsNotExist(list.error()));
}

TEST_F(PointsTest, LoadOutcomes) {
  auto r = MustCreate(P("p"));
  // Covers what a reader has to tolerate: unknown members with nested values, null for a list, an
  // entry without a time, and a null entry, which still counts as an entry. The name "x" inside
  // must lose to the file name.
  const std::string good = "{\"name\":\"x\",\"zzz\":{\"a\":[1,{\"b\":null}]},\"sources\":null,"
                           "\"entries\":[{\"p\":\"L/a\",\"s\":3,\"c\":[\"" + std::string(64, 'a') +
                           "\"],\"extra\":[[]]},null]}\n";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string point;
    // The expected error, matched with Is; text is the exact message instead. With both null the
    // load must succeed.
    const Error* fixed;
    const char* text;
  };
  const std::string n = "2024-03-05_143000";
  // The setups write the same .hbp whole, so no case depends on what an earlier one left. The
  // "missing" case asks for March 6, which none of them writes. The lengths 14 and 4 again count
  // the NUL of the frame.
  const Case cases[] = {
      {"unknown members are ignored", [&] { WriteRaw(*r, n + ".hbp", good); }, n, nullptr, nullptr},
      {"invalid name", [] {}, "../2024-03-05_143000", nullptr, "unknown restore point"},
      {"missing", [] {}, "2024-03-06_143000", nullptr, "restore point not found"},
      {"not gzip", [&] { WriteHost(r->Dir() + "/points/" + n + ".hbp", std::string("HB1\0plain text", 14)); }, n, &ErrDamaged,
       nullptr},
      {"truncated gzip",
       [&] { WriteHost(r->Dir() + "/points/" + n + ".hbp", std::string("HB1\0", 4) + gzip(good).substr(0, 30)); },
       n, &ErrDamaged, nullptr},
      {"member of wrong type", [&] { WriteRaw(*r, n + ".hbp", "{\"files\":1.5}"); }, n, &ErrDamaged, nullptr},
      {"entries not a list", [&] { WriteRaw(*r, n + ".hbp", "{\"entries\":{}}"); }, n, &ErrDamaged, nullptr},
      {"bad blob identifier",
       [&] { WriteRaw(*r, n + ".hbp", "{\"entries\":[{\"p\":\"a\",\"c\":[\"ABC\"]}]}"); }, n, &ErrDamaged, nullptr},
      {"bad time", [&] { WriteRaw(*r, n + ".hbp", "{\"started\":\"yesterday\"}"); }, n, &ErrDamaged, nullptr},
      {"not an object", [&] { WriteRaw(*r, n + ".hbp", "[1,2]"); }, n, &ErrDamaged, nullptr},
      {"bad frame", [&] { WriteHost(r->Dir() + "/points/" + n + ".hbp", "XX"); }, n, &ErrDamaged, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto got = r->LoadPoint(c.point);
    if (!c.fixed && !c.text) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Name, c.point);
      // Two entries: the one for L/a and the null one.
      ASSERT_EQ(got->Entries.size(), 2u);
      EXPECT_EQ(got->Entries[0].S, 3);
      continue;
    }
    ASSERT_FALSE(got);
    if (c.fixed) {
      EXPECT_TRUE(Is(got.error(), *c.fixed)) << got.error().message();
    }
    if (c.text) {
      EXPECT_EQ(got.error().message(), c.text);
    }
  }
}

}  // namespace
}  // namespace vw::repo

namespace vw::repo {
namespace {

// A crafted summary or point file compresses gigabytes into a few kilobytes:
// reading it is bounded by what the files can hold, and a longer one is
// damaged without taking the memory first.
TEST_F(PointsTest, CraftedFilesAreBoundedAndDamaged) {
  auto r = MustCreate(P("p"));
  const std::string n = "2024-03-05_143000";
  const std::string longPath(98301, 'x');  // a full-length Windows path
  // Ten bytes over the limit for a single string, while the text as a whole stays a simple,
  // well-formed document.
  const std::string huge(pointio::kMaxStringText + 10, 'y');
  // Goes over the limit for the whole summary with strings that are each short, so the limit on a
  // single string cannot be what refuses it. The loop leaves a trailing comma, which the final
  // "{}" makes valid.
  std::string manySources = "{\"sources\":[";
  while (manySources.size() <= pointio::kMaxSummaryJSON) manySources += "{\"path\":\"C:\\\\Data\",\"label\":\"C\"},";
  manySources += "{}]}";
  // Lists of elements smaller than any the program writes, within the size
  // bounds: 300,000 empty sources held about 50 MB while they were read.
  auto repeated = [](const std::string& head, const std::string& el, int n) {
    std::string out = head;
    // Commas go between elements only: "null" twice after {"entries":[ gives
    // {"entries":[null,null]}.
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + el;
    return out + "]}";
  };
  const std::string emptySources = repeated("{\"sources\":[", "{}", 300000);
  const std::string nullEntries = repeated("{\"entries\":[", "null", 200000);
  const std::string emptyEntries = repeated("{\"entries\":[", "{}", 300000);
  // The counterpart that must load. At 9 bytes an element with its comma it is about 2.7 million
  // bytes, three times the text of emptyEntries with the same count. So neither the count nor the
  // length is what gets the others refused, but how small their elements are.
  const std::string smallestEntries = repeated("{\"entries\":[", "{\"p\":\"\"}", 300000);
  struct Case {
    std::string what;
    std::string sum;    // JSON of the summary file
    std::string point;  // JSON of the point file
    bool ok;
  };
  const std::vector<Case> cases = {
      {"longest real names", "{\"note\":\"" + longPath + "\"}", "{\"entries\":[{\"p\":\"" + longPath + "\"}]}", true},
      {"a note longer than any", "{\"note\":\"" + huge + "\"}", "{}", false},
      {"an unknown member longer than any", "{\"zz\":[\"" + huge + "\"]}", "{}", false},
      {"a name longer than any", "{}", "{\"entries\":[{\"p\":\"" + huge + "\"}]}", false},
      {"a summary too long", manySources, "{}", false},
      {"empty sources crowding a summary", emptySources, "{}", false},
      {"empty entries crowding a point", "{}", emptyEntries, false},
      {"null entries crowding a point", "{}", nullEntries, false},
      {"the smallest entries a point holds", "{}", smallestEntries, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteRaw(*r, n + ".sum", c.sum);
    WriteRaw(*r, n + ".hbp", c.point);
    // ListPoints reads the .sum and LoadPoint the .hbp, so each half of a case is judged by its
    // own call.
    auto list = r->ListPoints();
    auto point = r->LoadPoint(n);
    if (c.ok) {
      ASSERT_TRUE(list) << list.error().message();
      ASSERT_EQ(list->size(), 1u);
      ASSERT_TRUE(point) << point.error().message();
      continue;
    }
    // In a failing case one file is crafted and the other is a plain "{}", so a summary other than
    // "{}" means that the listing must fail, and otherwise the load. A new failing case has to
    // keep to this.
    bool sumBad = c.sum != "{}";
    if (sumBad) {
      ASSERT_FALSE(list);
      EXPECT_TRUE(Is(list.error(), ErrDamaged)) << list.error().message();
    } else {
      ASSERT_FALSE(point);
      EXPECT_TRUE(Is(point.error(), ErrDamaged)) << point.error().message();
    }
  }
  // A summary file bigger than any real one is not read at all.
  WriteHost(r->Dir() + "/points/" + n + ".sum", std::string("HB1\0", 4) + std::string(pointio::kMaxSummaryFile, 'z'));
  // The four frame bytes come on top of kMaxSummaryFile, which puts the file just over the limit.
  auto list = r->ListPoints();
  ASSERT_FALSE(list);
  EXPECT_TRUE(Is(list.error(), ErrDamaged)) << list.error().message();
}

}  // namespace
}  // namespace vw::repo
