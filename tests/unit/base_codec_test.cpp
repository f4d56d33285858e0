/*
 * Pins down the exact results of the base conversions: times, Base64 and hex, error wrapping,
 * random hex, UTF-8 cutting and JSON. Many checks are tables that pair accepted input with near
 * misses, so a parser that becomes more lenient fails here. The time zone and the random source
 * are shared by the whole process, so the tests that change them set them again before they end.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "base/timeval.h"

namespace {

using vw::Time;

// Each row is formatted and then parsed back, so both directions must agree on the instant and on
// the offset. Trailing zeros of the fraction are dropped: 500000000 ns prints as .5, and a whole
// second prints no fraction.
TEST(TimeCodec, FormatTable) {
  struct C {
    // Counted from 1970 in UTC. For -1 the second is rounded down, which gives 23:59:59 and a
    // fraction of 999999999, not a negative one.
    int64_t ns;
    // Seconds east of UTC. -5 * 3600 - 30 * 60 is -19800 and prints as -05:30, which moves 14:30
    // to 09:00.
    int32_t off;
    const char* want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1709649000500000000, 3600, "2024-03-05T15:30:00.5+01:00"},
      {1709649000000000001, -5 * 3600 - 30 * 60, "2024-03-05T09:00:00.000000001-05:30"},
      {1709649000120000000, 0, "2024-03-05T14:30:00.12Z"},
      {-1, 0, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    Time t = Time::FromUnixNano(c.ns, c.off);
    EXPECT_EQ(t.RFC3339(), c.want);
    auto back = Time::ParseRFC3339(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(back->UnixNano(), c.ns) << c.want;
    EXPECT_EQ(back->Offset(), c.off) << c.want;
  }
}

TEST(TimeCodec, ZeroTime) {
  // A default Time is the start of year 1 and not the Unix epoch, so a real time of 1970 does not
  // count as unset.
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.RFC3339(), "0001-01-01T00:00:00Z");
  auto p = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsZero());
  EXPECT_TRUE(z.Local().IsZero());
}

TEST(TimeCodec, ParseAcceptsAndRefuses) {
  const char* good[] = {"2024-03-05T14:30:00Z", "2024-03-05T14:30:00.1Z", "2024-03-05T14:30:00.123456789+02:00",
                        "2024-02-29T00:00:00-00:30"};
  for (auto g : good) EXPECT_TRUE(Time::ParseRFC3339(g)) << g;
  // Close to valid input: a blank for the T, no zone, an empty or ten-digit fraction, 29 February
  // in a common year, hour 24, an offset without its colon, and text after the end.
  const char* bad[] = {"",
                       "2024-03-05 14:30:00Z",
                       "2024-03-05T14:30:00",
                       "2024-03-05T14:30:00.Z",
                       "2024-03-05T14:30:00.1234567891Z",
                       "2023-02-29T00:00:00Z",
                       "2024-03-05T24:00:00Z",
                       "2024-03-05T14:30:00+0100",
                       "2024-03-05T14:30:00Zjunk"};
  for (auto b : bad) EXPECT_FALSE(Time::ParseRFC3339(b)) << b;
}

TEST(TimeCodec, LocalTimeFollowsTZ) {
  // POSIX counts the offset westward, so CET-1 is one hour ahead of UTC. Summer time runs from the
  // last Sunday in March to the last in October, which puts 1 July at 7200 seconds.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // Makes the C library read the changed TZ now.
  tzset();
  Time t = Time::FromLocalCivil(2024, 7, 1, 12, 0, 0);
  EXPECT_EQ(t.Offset(), 7200);
  EXPECT_EQ(t.RFC3339(), "2024-07-01T12:00:00+02:00");
  EXPECT_EQ(Time::FromUnixNano(t.UnixNano()).Local().Format("%Y-%m-%d_%H%M%S"), "2024-07-01_120000");
  // Later tests in this process must not inherit the summer time rules.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(Base64, Strictness) {
  EXPECT_EQ(vw::Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(*vw::Base64Decode("aGVsbG8="), "hello");
  EXPECT_EQ(*vw::Base64Decode(""), "");
  // Besides wrong padding, blanks and the URL alphabet, this refuses unused bits that are set. In
  // bG9= the 9 is 61, binary 111101, and its last two bits belong to no byte; the 8 is 60 and
  // leaves them zero.
  for (const char* bad : {"aGVsbG8", "aGVsbG8==", "aGVs bG8=", "aGVsbG9=", "aGV=bG8=", "====", "a-_b"})
    EXPECT_FALSE(vw::Base64Decode(bad)) << bad;

  // The bits of fb ff split into 62, 63 and 60, which are -, _ and 8. This covers both characters
  // that differ from standard Base64, and no padding is written.
  EXPECT_EQ(vw::Base64URLEncode(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(*vw::Base64URLDecode("-_8"), std::string("\xfb\xff", 2));
  for (const char* bad : {"-_8=", "a", "+/8", "-_9"}) EXPECT_FALSE(vw::Base64URLDecode(bad)) << bad;

  EXPECT_EQ(vw::HexEncode(std::string("\x00\xab", 2)), "00ab");
  // Decoding takes capitals although encoding writes small letters.
  EXPECT_EQ(*vw::HexDecode("00AB"), std::string("\x00\xab", 2));
  EXPECT_FALSE(vw::HexDecode("0g"));
  EXPECT_FALSE(vw::HexDecode("abc"));
}

TEST(Errors, IdentitySurvivesWrapping) {
  const vw::Error stopped = vw::Error::Fixed("backup was stopped");
  // The same text but a separate error: Is() has to go by identity, or unrelated errors with equal
  // wording would be confused.
  const vw::Error sameText = vw::Error::Fixed("backup was stopped");
  vw::Error wrapped = vw::Error::Wrap("while saving", vw::Error::Wrap("outer", stopped));
  EXPECT_TRUE(vw::Is(wrapped, stopped));
  EXPECT_FALSE(vw::Is(wrapped, sameText));
  EXPECT_EQ(wrapped.message(), "while saving: outer: backup was stopped");

  vw::Error pe = vw::Error::Path("open", "C:\\a.txt", vw::Error::System(5, "Access is denied."));
  EXPECT_EQ(pe.message(), "open C:\\a.txt: Access is denied.");
  // The path details and the system code must both be reachable through an outer Wrap().
  auto info = vw::Error::Wrap("x", pe).AsPath();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->op, "open");
  EXPECT_EQ(info->path, "C:\\a.txt");
  EXPECT_EQ(info->inner->message(), "Access is denied.");
  EXPECT_EQ(vw::Error::Wrap("x", pe).code(), 5);
  EXPECT_FALSE(vw::Error::New("plain").AsPath());
}

TEST(Random, FailureIsAnError) {
  auto ok = vw::RandHex(6);
  ASSERT_TRUE(ok);
  // Six random bytes make twelve hex digits.
  EXPECT_EQ(ok->size(), 12u);
  vw::SetRandomSourceForTest([](void*, size_t) -> vw::Status { return vw::Fail("no entropy"); });
  EXPECT_FALSE(vw::RandHex(6));
  // Takes the failing source out again, so that it does not reach other tests.
  vw::SetRandomSourceForTest(nullptr);
}

TEST(Utf8, CutNeverSplitsACharacter) {
  // The characters start at bytes 0, 1, 2 and 4, and the length is 7. A cut at 3 falls inside the
  // third character and backs up to 2; a cut at 6 backs up to 4.
  std::string s = "ab\xc3\xa9\xe2\x82\xac";  // a b é €
  EXPECT_EQ(vw::Utf8Cut(s, 2), "ab");
  EXPECT_EQ(vw::Utf8Cut(s, 3), "ab");
  EXPECT_EQ(vw::Utf8Cut(s, 4), "ab\xc3\xa9");
  EXPECT_EQ(vw::Utf8Cut(s, 6), "ab\xc3\xa9");
  EXPECT_EQ(vw::Utf8Cut(s, 7), s);
  // The literal is split because b is a hex digit and would be read as part of the escape. The bad
  // byte becomes U+FFFD.
  EXPECT_EQ(vw::Utf8Valid("a\xff" "b"), "a\xef\xbf\xbd" "b");
}

TEST(JsonPolicy, LooseDecodingAndOutput) {
  auto j = vw::ParseJSON(R"({"Name":"x","COUNT":"seven","enabled":true,"list":null,"when":"2024-03-05T14:30:00Z"})");
  ASSERT_TRUE(j);
  vw::LooseDecoder d(*j);
  std::string name;
  int count = 3;
  bool enabled = false;
  std::vector<std::string> list{"old"};
  vw::Time when;
  d.Get("name", name);
  d.Get("count", count);
  d.Get("enabled", enabled);
  d.Get("list", list);
  d.Get("when", when);
  EXPECT_EQ(name, "x");
  EXPECT_EQ(count, 3);  // wrong type: skipped with an error
  EXPECT_TRUE(enabled);
  // A null empties the list and is no error, so the wrong type of COUNT accounts for the single
  // error counted below.
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(when.UnixSec(), 1709649000);
  EXPECT_EQ(d.errors().size(), 1u);

  EXPECT_EQ(vw::DumpJSON(vw::Json("a\xff")), "\"a\xef\xbf\xbd\"");
  vw::Json o;
  o["z"] = 1;
  o["a"] = 2;
  // Keys keep the order in which they were added, z before a.
  EXPECT_EQ(vw::DumpJSON(o), R"({"z":1,"a":2})");

  // ParseFirstJSON() leaves what follows the first value alone, while ParseJSON() refuses it.
  auto first = vw::ParseFirstJSON(R"({"a":1} {"b":2})");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["a"], 1);
  EXPECT_FALSE(vw::ParseJSON(R"({"a":1} x)"));
}

}  // namespace

// Deep nesting is refused before parsing (a deep value would overflow the
// stack when copied or destroyed); brackets inside strings don't count.
TEST(JsonPolicy, NestingDepthIsBounded) {
  // Has to match the parser's own limit, since the cases sit right on both sides of it.
  const int kMaxJSONDepth = 64;
  // Puts depth openings and as many closings around a 0, so depth 2 with brackets gives [[0]].
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; i++) s += open;
    s += "0";
    for (int i = 0; i < depth; i++) s += close;
    return s;
  };
  struct Case {
    std::string what;
    std::string text;
    bool ok;
  };
  // Arrays and objects count together: 63 objects inside one array make 64 and pass, while 65
  // levels fail. In the last case an escaped quote must not end the string, or the 1000 braces
  // after it would count as nesting.
  const std::vector<Case> cases = {
      {"arrays at the limit", nested(kMaxJSONDepth, "[", "]"), true},
      {"objects at the limit", "[" + nested(kMaxJSONDepth - 1, "{\"a\":", "}") + "]", true},
      {"one deeper", nested(kMaxJSONDepth + 1, "[", "]"), false},
      {"a hundred thousand", nested(100000, "[", "]"), false},
      {"unclosed", std::string(100000, '['), false},
      {"brackets in a string", "{\"a\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vw::ParseJSON(c.text).has_value(), c.ok);
    EXPECT_EQ(vw::ParseFirstJSON(c.text).has_value(), c.ok);
  }
}
