// The SQL Server connection test: which stored password may reach which
// server.
#include <gtest/gtest.h>

#include "console_fixture.h"
#include "engine/handoff.h"
#include "platform/winsys.h"

namespace vw::console {
namespace {

using testing::Reply;

// Checks which password the SQL connection test hands on, with no server involved. SetUp saves a
// job whose SQL options hold a protected password, and requests refer to it by job_id.
// recordPasswords() registers a lister with the engine that notes each password it receives in
// seen_, in clear, and answers with fixed database names. That registration outlives a single
// test, so TearDown removes it.
class ConsoleSQL : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    openConsole();
    auto enc = platform::protect("job-secret");
    ASSERT_TRUE(enc);
    stored_ = *enc;
    ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
      engine::Job j;
      j.ID = "0123456789ab";
      j.Name = "Accounts";
      j.SQL = engine::SQLOptions{"PC1\\SQLEXPRESS", "sql", "sa", stored_, {}};
      s.Jobs.push_back(j);
      return Ok();
    }));
  }
  void TearDown() override {
    // The lister captures this fixture, so it must be gone before the fixture is.
    // WithoutAnImplementationSaysSo also counts on none being registered.
    engine::SetSQLList(nullptr);
    ConsoleFixture::TearDown();
  }

  // Registers a lister that records the password it was handed.
  void recordPasswords() {
    engine::SetSQLList([this](const Context&, const engine::SQLOptions& o)
                           -> Result<std::vector<std::string>> {
      seen_.push_back(o.PassEnc.empty() ? "" : *platform::unprotect(o.PassEnc));
      // This instance name plays a server that cannot be reached. The route must pass the text on
      // unchanged.
      if (o.Instance == "down") return Fail("cannot reach down");
      return std::vector<std::string>{"Sales", "Stock"};
    });
  }

  std::string stored_;
  std::vector<std::string> seen_;
};

TEST_F(ConsoleSQL, WithoutAnImplementationSaysSo) {
  Reply r = post("/api/sql/test", {{"instance", "PC1\\SQLEXPRESS"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "SQL Server backup is not available in this version.");
}

TEST_F(ConsoleSQL, StoredPasswordReachesOnlyItsOwnInstanceAndUser) {
  recordPasswords();
  struct Case {
    const char* what;
    Json body;
    // The password the lister must receive, where empty means none. In the second case
    // pc1\sqlexpress and SA match the job's PC1\SQLEXPRESS and sa, because case is ignored for
    // both.
    const char* wantPass;
  } cases[] = {
      {"typed password wins", {{"instance", "elsewhere"}, {"user", "sa"}, {"pass", "typed"}, {"job_id", "0123456789ab"}},
       "typed"},
      {"same instance and user reuse the job's",
       {{"instance", "pc1\\sqlexpress"}, {"user", "SA"}, {"job_id", "0123456789ab"}}, "job-secret"},
      {"other instance gets nothing", {{"instance", "evil-host"}, {"user", "sa"}, {"job_id", "0123456789ab"}}, ""},
      {"other user gets nothing", {{"instance", "PC1\\SQLEXPRESS"}, {"user", "bob"}, {"job_id", "0123456789ab"}},
       ""},
      {"request's own stored form is ignored",
       {{"instance", "evil-host"}, {"user", "sa"}, {"pass_enc", stored_}, {"job_id", ""}}, ""},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that a size of one below proves exactly one call for this request.
    seen_.clear();
    Reply r = post("/api/sql/test", c.body);
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    EXPECT_EQ(r.json()["databases"], (Json{"Sales", "Stock"})) << c.what;
    ASSERT_EQ(seen_.size(), 1u) << c.what;
    EXPECT_EQ(seen_[0], c.wantPass) << c.what;
    EXPECT_EQ(r.body.find("dp:"), std::string::npos) << c.what;
  }
  Reply down = post("/api/sql/test", {{"instance", "down"}});
  EXPECT_EQ(down.status, 400);
  EXPECT_EQ(down.error(), "cannot reach down");
}

}  // namespace
}  // namespace vw::console
