// The console's JSON envelope: answers, errors and the loose body reader.
#include <gtest/gtest.h>

#include <string>

#include "console/envelope.h"

namespace vw::console {
namespace {

// No Content-Type header is set, so the cases below that succeed do so without one.
httplib::Request withBody(std::string body) {
  httplib::Request r;
  r.method = "POST";
  r.path = "/api/x";
  r.body = std::move(body);
  return r;
}

TEST(ConsoleEnvelope, WriteJSONEscapesMarkupCharacters) {
  httplib::Response w;
  writeJSON(w, Json{{"name", "<script>a && b</script>"}, {"n", 1}});
  EXPECT_EQ(w.body,
            "{\"name\":\"\\u003cscript\\u003ea \\u0026\\u0026 b\\u003c/script\\u003e\",\"n\":1}\n");
  EXPECT_EQ(w.get_header_value("Content-Type"), "application/json");
  // The text still reads back as the same value.
  EXPECT_EQ(Json::parse(w.body)["name"], "<script>a && b</script>");
}

TEST(ConsoleEnvelope, WriteErrIsOneErrorMember) {
  httplib::Response w;
  writeErr(w, 409, "this backup is <already> running");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.get_header_value("Content-Type"), "application/json");
  Json j = Json::parse(w.body);
  // An assertion that stops the test, because the size and member checks below only make sense on
  // an object.
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.size(), 1u);
  EXPECT_EQ(j["error"], "this backup is <already> running");
  EXPECT_EQ(w.body.back(), '\n');
}

// The default values matter: the tests read a field still holding its default as one the decoder
// did not fill.
struct Login {
  std::string password;
  bool noPassword = false;
  int port = 0;
};

// The callback writes straight into the caller's struct, so fields filled before an error is
// reported stay filled.
Status decodeLogin(const httplib::Request& r, Login& out) {
  return readJSON(r, [&](LooseDecoder& d) {
    d.Get("password", out.password);
    d.Get("no_password", out.noPassword);
    d.Get("port", out.port);
  });
}

TEST(ConsoleEnvelope, ReadJSONDecodesLoosely) {
  // The expected fields are compared even when ok is false, because a failed read may still have
  // filled some of them.
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string password;
    bool noPassword;
  };
  const Case cases[] = {
      {"exact names", R"({"password":"abc","no_password":true})", true, "abc", true},
      {"names in any case", R"({"PassWord":"abc","NO_PASSWORD":true})", true, "abc", true},
      {"unknown members ignored", R"({"password":"abc","extra":[1,2]})", true, "abc", false},
      {"only the first value", R"({"password":"abc"} {"password":"def"} garbage)", true, "abc",
       false},
      {"null body value", "null", true, "", false},
      {"wrong type skipped, others filled", R"({"password":"abc","no_password":"yes"})", false,
       "abc", false},
      {"syntax error fills nothing", R"({"password":"abc",)", false, "", false},
      {"empty body", "", false, "", false},
      {"not an object", R"(["password"])", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh struct for each case, so that no value from an earlier body can pass for a decoded
    // one.
    Login got;
    auto st = decodeLogin(withBody(c.body), got);
    // error() is reached only when the status holds one.
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    EXPECT_EQ(got.password, c.password);
    EXPECT_EQ(got.noPassword, c.noPassword);
  }
}

TEST(ConsoleEnvelope, ReadJSONLooksAtTheFirstFourMiB) {
  // A value that ends inside the limit is read, whatever follows it.
  std::string inside = R"({"password":")" + std::string(kMaxBodyBytes - 40, 'x') + R"("})";
  // The 15 bytes of JSON around the password bring the value to kMaxBodyBytes - 25.
  ASSERT_LT(inside.size(), kMaxBodyBytes);
  // The first 25 spaces reach the limit, so every 'z' lies beyond it.
  inside += std::string(1000, ' ') + std::string(kMaxBodyBytes, 'z');
  Login got;
  ASSERT_TRUE(decodeLogin(withBody(inside), got));
  EXPECT_EQ(got.password.size(), kMaxBodyBytes - 40);

  // A value that ends exactly at the limit is still inside it.
  std::string exact = R"({"password":"abc","pad":")";
  // The 2 leaves room for the closing quote and brace: 25 bytes of prefix, kMaxBodyBytes - 27 of
  // padding, then 2.
  exact += std::string(kMaxBodyBytes - exact.size() - 2, 'y') + "\"}";
  ASSERT_EQ(exact.size(), kMaxBodyBytes);
  Login atLimit;
  EXPECT_TRUE(decodeLogin(withBody(exact + "tail"), atLimit));
  EXPECT_EQ(atLimit.password, "abc");

  // One byte more and the value runs past the limit: an error, nothing filled.
  std::string past = R"({"password":"abc","pad":")";
  // Taking off 1 instead of 2 makes the body kMaxBodyBytes + 1 long, so just the closing brace
  // falls outside.
  past += std::string(kMaxBodyBytes - past.size() - 1, 'y') + "\"}";
  Login over;
  auto st = decodeLogin(withBody(past), over);
  EXPECT_FALSE(st);
  // The password member is complete near the start of the body, yet it must not be filled when the
  // value as a whole is cut off.
  EXPECT_EQ(over.password, "");

  // A number that reaches the limit may go on beyond it.
  std::string number(kMaxBodyBytes + 5, '7');
  // The digits within the limit would parse as a number by themselves, so a reader that simply cut
  // the body there would wrongly succeed.
  EXPECT_FALSE(readBody(withBody(number)));
  EXPECT_TRUE(readBody(withBody("12345")));
}

}  // namespace
}  // namespace vw::console
