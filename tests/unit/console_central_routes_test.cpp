// The console's central routes against a real central: other computers join
// and report over TLS through the pinned client, and the routes are called
// over HTTP as the browser calls them.
#include <filesystem>

#include "central_fixture.h"
#include "platform/faultfs.h"
#include "platform/winsys.h"

namespace vw::console {
namespace {

// Each test starts with the central enabled and listening on cport_ and with the console open.
// enroll and sync play the other computers, while get, post and call play the browser. Results are
// read back through rec for a computer's record and store_ for the settings, so a route is judged
// by what it changed as well as by its answer.
class CentralRoutesTest : public testing::CentralTest {
 protected:
  // What enrolment handed out. A sync must present both values, because a wrong pair is answered
  // as a removal and not as an error.
  struct pc {
    std::string id, token;
  };

  // A computer that joins and reports the given jobs (enabled, versioned,
  // one last run each).
  pc join(const std::string& name, std::vector<agentJob> jobs = {}) {
    // The token has to be kept from this answer, since the central stores only its hash and cannot
    // give it out again.
    auto e = enroll(testing::kKey, name);
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    pc p{(*e)["agent_id"], (*e)["token"]};
    syncIn in;
    in.Info.Computer = name;
    in.Jobs = std::move(jobs);
    EXPECT_TRUE(sync(p.id, p.token, in));
    return p;
  }
  // Pass false for a paused job, which a run of all jobs must skip.
  static agentJob job(const std::string& id, bool enabled = true) {
    agentJob j;
    j.ID = id;
    j.Name = "Job " + id;
    j.Type = "versioned";
    j.Enabled = enabled;
    return j;
  }
  // A managed job of the request shape.
  Json managedReq(std::vector<std::string> agents, Json jobExtra = Json::object()) {
    Json j{{"name", "Office"}, {"sources", {path("src")}}, {"dest", path("dest")},
           {"schedule", {{"mode", "manual"}}}};
    // Members of jobExtra replace those of the same name or are added. A "dest" therefore
    // overrides the local folder, while "encrypt" or "id" comes on top of the basic job.
    for (auto& [k, v] : jobExtra.items()) j[k] = v;
    return Json{{"agents", agents}, {"job", j}};
  }
  // Returns the record by value as it is at the time of the call, so call it again after each
  // change. It is empty once the computer has been removed.
  std::optional<agentRec> rec(const std::string& id) { return central().agentCopy(id); }
  Json ok() { return Json{{"ok", true}}; }

  // The folders must exist because managedReq names them and RunAndRemove really backs up from src
  // to dest.
  void SetUp() override {
    CentralTest::SetUp();
    openConsole();
    enable();
    std::filesystem::create_directories(path("src"));
    std::filesystem::create_directories(path("dest"));
  }
};

// The rows run in order against one central, and the ids of the two joined computers are built
// into them. A row that changed a computer would therefore disturb the rows after it as well as
// the closing checks.
TEST_F(CentralRoutesTest, RequestsAndAnswers) {
  const pc a = join("PC9", {job("j1"), job("j2", false)});
  const pc b = join("pc2", {job("k1")});
  // A body that is a JSON string is sent as its bare characters. The row with "not an object" thus
  // posts text that is not JSON at all, which is refused just like a wrong-typed member.
  struct Case {
    std::string path;
    Json body;  // null: GET
    int status;
    std::string error;  // empty: the answer is {"ok": true} or checked below
  } cases[] = {
      {"/api/central/settings", "not an object", 400, "Bad request"},
      {"/api/central/settings", {{"port", "47815"}}, 400, "Bad request"},
      {"/api/central/settings", {{"port", 1023}}, 400, "Choose a port between 1024 and 65535."},
      {"/api/central/settings", {{"port", 65536}}, 400, "Choose a port between 1024 and 65535."},
      {"/api/central/settings", {{"report_mode", "daily"}, {"report_time", "24:00"}}, 400,
       "Enter the report time like 09:00."},
      {"/api/central/agent?id=nobody", nullptr, 404, "Computer not found"},
      {"/api/central/job/get?agent=nobody&job=x", nullptr, 404, "Computer not found"},
      {"/api/central/job/get?agent=" + a.id + "&job=j1", nullptr, 404,
       "This backup was made on the computer itself and can only be changed there."},
      {"/api/central/job/save", Json::array(), 400, "Bad request"},
      {"/api/central/job/save", Json{{"agents", "PC9"}}, 400, "Bad request"},
      {"/api/central/job/save", managedReq({a.id}, {{"type", "image"}}), 400,
       "Disk image, SQL Server and command backups are set up on the computer itself."},
      {"/api/central/job/save", managedReq({a.id}, {{"pre_cmd", "whoami"}}), 400,
       "Disk image, SQL Server and command backups are set up on the computer itself."},
      {"/api/central/job/save", managedReq({}), 400, "Choose at least one computer."},
      {"/api/central/job/save", managedReq({a.id}, {{"dest", "\\\\nas\\backup\\office"}}), 400,
       "Enter the username and password for the network folder \\\\nas\\backup\\office."},
      {"/api/central/job/save", managedReq({a.id}, {{"encrypt", true}}), 400,
       "Please enter a password for the encrypted backup."},
      {"/api/central/action", {{"agent", "nobody"}, {"action", "run"}}, 404, "Computer not found"},
      {"/api/central/action", {{"agent", "local"}, {"action", "toggle"}}, 404, "Computer not found"},
      {"/api/central/action", {{"agent", "*"}, {"action", "toggle"}, {"job", "j1"}}, 404, "Computer not found"},
      {"/api/central/action", {{"agent", "*"}, {"action", "delete"}, {"job", "j1"}}, 404, "Computer not found"},
      {"/api/central/action", {{"agent", a.id}, {"action", "explode"}}, 400, "unknown action"},
      {"/api/central/action", {{"agent", "*"}, {"action", "remove"}}, 200, ""},
      {"/api/central/action", {{"agent", a.id}, {"action", "toggle"}, {"job", "j1"}}, 200, ""},
      {"/api/central/report", Json::object(), 400, "Set up email first (Settings \xE2\x80\xBA Email reports)."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + " " + tc.body.dump());
    // Calling dump() on a string body would add quotes and make it valid JSON, so the raw text is
    // taken out first.
    auto r = tc.body.is_null() ? get(tc.path)
                               : call("POST", tc.path, tc.body.is_string() ? tc.body.get<std::string>() : tc.body.dump());
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (tc.error.empty()) {
      EXPECT_EQ(r.json(), ok());
    } else {
      // The whole object is compared, so an answer that carried anything beside the error would
      // fail too.
      EXPECT_EQ(r.json(), (Json{{"error", tc.error}}));
    }
  }
  // None of them changed a computer: both remain, with no managed job and
  // no command; a toggle of a job the computer made itself changes nothing.
  for (const auto& id : {a.id, b.id}) {
    auto r = rec(id);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Managed.empty());
    EXPECT_TRUE(r->Cmds.empty());
  }
  // The rows with port 1023 and 65536 must be refused before anything is stored, so the port is
  // still the one the fixture enabled.
  EXPECT_EQ(store_->Get().Central.Port, cport_);
}

// The computers join in an order that is not sorted. PC1 leads the list even though its name sorts
// after Alpha and beta.
TEST_F(CentralRoutesTest, StatusListsThisComputerFirstThenByName) {
  join("zeta");
  join("Alpha");
  join("beta");
  auto st = get("/api/central/status");
  ASSERT_EQ(st.status, 200);
  Json j = st.json();
  std::vector<std::string> names;
  for (const auto& a : j["agents"]) names.push_back(a["info"]["computer"]);
  EXPECT_EQ(names, (std::vector<std::string>{"PC1", "Alpha", "beta", "zeta"}));
  EXPECT_EQ(j["agents"][0]["id"], "local");
  EXPECT_EQ(j["agents"][0]["state"], "new");
  EXPECT_EQ(j["agents"][1]["online"], true);
  // The member stays in the answer but is emptied, so the page receives no hash. The stored record
  // keeps the real one.
  EXPECT_EQ(j["agents"][1]["token_hash"], "");
  // Alpha joined without any jobs, so there is no last run to show.
  EXPECT_TRUE(j["agents"][1]["last"].is_null());
  EXPECT_FALSE(j["settings"].contains("join_key"));
  // The join code carries the key base64url encoded, so the plain characters must not occur in the
  // body. Half of the 32 characters is searched for, which would also catch a shortened key.
  EXPECT_EQ(st.body.find(testing::kKey.substr(0, 16)), std::string::npos);  // only inside the code
  EXPECT_EQ(j["port"], cport_);
  EXPECT_EQ(j["computer"], "PC1");
  EXPECT_EQ(j["error"], "");
  // This is how a zero time is written, and it means that no summary has gone out yet.
  EXPECT_EQ(j["last_summary"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(parseJoinCode(j["join_code"].get<std::string>())->Key, testing::kKey);
}

// The request mixes values that are replaced with ones that are kept. Port 0 becomes kCentralPort
// and 0 grace hours become 3, the "join_key" member is ignored, and "9:5" is accepted as a time
// and stored as typed.
TEST_F(CentralRoutesTest, SettingsKeepTheJoinKeyAndNormalise) {
  // Port 0 stores the default port; with the role off nothing listens on it.
  auto r = post("/api/central/settings", {{"enabled", false}, {"port", 0}, {"report_mode", "daily"},
                                          {"report_time", "9:5"}, {"join_key", "planted"}, {"grace_hours", 0}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto c = store_->Get().Central;
  EXPECT_EQ(c.Port, kCentralPort);
  EXPECT_EQ(c.JoinKey, testing::kKey);
  EXPECT_EQ(c.GraceHours, 3);
  EXPECT_EQ(c.ReportTime, "9:5");
  EXPECT_EQ(central().port(), cport_);  // the last listener's port; none runs
  // Without a listener there is no address to join, so no code is given out either.
  EXPECT_EQ(central().JoinCode(), "");

  // The key is cleared behind the route's back, so that the next save with the role on has to
  // create a new one.
  ASSERT_TRUE(store_->Update([](engine::Settings& s) {
    s.Central.JoinKey.clear();
    return Ok();
  }));
  // The report time is checked only for the daily mode. "whenever" passes here with "after", while
  // "24:00" is refused with "daily" in RequestsAndAnswers.
  r = post("/api/central/settings", {{"enabled", true}, {"port", cport_}, {"report_mode", "after"},
                                     {"report_time", "whenever"}, {"grace_hours", 6}});
  ASSERT_EQ(r.status, 200) << r.body;
  c = store_->Get().Central;
  EXPECT_EQ(c.JoinKey.size(), 32u);
  EXPECT_EQ(c.GraceHours, 6);
  EXPECT_EQ(parseJoinCode(central().JoinCode())->Key, c.JoinKey);  // listening again

  // A save that cannot be written answers its failure.
  platform::FaultFS faults;
  // Every file operation on config.json now fails with access denied, and other files are
  // untouched.
  faults.Fail("*", "config.json", platform::kErrAccessDenied);
  platform::SetFileSystemForTest(&faults);
  r = post("/api/central/settings", {{"enabled", true}, {"port", cport_}, {"report_mode", "off"}});
  // The replacement serves the whole process and points at a local object, so it must be taken out
  // before faults goes out of scope.
  platform::SetFileSystemForTest(nullptr);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.error().find("denied"), std::string::npos) << r.error();
}

TEST_F(CentralRoutesTest, NewCodeRefusesOldCodesButKeepsJoinedComputers) {
  const pc a = join("PC9");
  const std::string before = central().JoinCode();
  auto r = post("/api/central/newcode", Json::object());
  ASSERT_EQ(r.status, 200);
  const std::string code = r.json()["join_code"];
  EXPECT_NE(code, before);
  // The code in the answer must already match the stored key, or the next computer to use it would
  // be refused.
  EXPECT_EQ(parseJoinCode(code)->Key, store_->Get().Central.JoinKey);
  auto refused = enroll(testing::kKey, "PC8");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kJoinRefused);
  // A joined computer proves itself by its token and not by the join key, which is why a new key
  // leaves it alone. The "central" member is checked because a removal answer also counts as a
  // successful sync but carries an empty name there.
  auto again = sync(a.id, a.token, {});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["central"], "PC1");  // still joined
}

TEST_F(CentralRoutesTest, ManagedJobsForSeveralComputers) {
  const pc a = join("PC9"), b = join("PC8"), c = join("PC7");
  // A short password is refused before any computer changes.
  Json req = managedReq({a.id, b.id, c.id}, {{"encrypt", true}});
  // The password travels beside the job, not inside it. "12345" is one character short of the
  // minimum of 6.
  req["password"] = "12345";
  auto r = post("/api/central/job/save", req);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "The backup password must be at least 6 characters.");
  for (const auto& id : {a.id, b.id, c.id}) EXPECT_TRUE(rec(id)->Managed.empty());

  req["password"] = "secret6";
  // An unknown id in the middle of the list is skipped. The computers after it must still get
  // their job, and the request as a whole succeeds.
  req["agents"] = {a.id, "nobody", b.id, c.id};
  r = post("/api/central/job/save", req);
  ASSERT_EQ(r.status, 200) << r.body;
  std::set<std::string> ids;
  for (const auto& id : {a.id, b.id, c.id}) {
    auto m = rec(id)->Managed;
    ASSERT_EQ(m.size(), 1u);
    // A managed id is the letter c and 12 more characters, so it cannot equal a 12-character id
    // such as the "aaaaaaaaaaaa" used for an own job.
    EXPECT_EQ(m[0].Job.ID.size(), 13u);
    EXPECT_EQ(m[0].Job.ID[0], 'c');
    EXPECT_TRUE(m[0].Job.Managed);
    ids.insert(m[0].Job.ID);
  }
  // One request makes a separate job for each computer, and the different ids are what later let
  // pause and delete reach a single one.
  EXPECT_EQ(ids.size(), 3u);

  // The editor reads it back without the password; saving it again without
  // one keeps the stored password.
  const std::string jid = rec(a.id)->Managed[0].Job.ID;
  auto got = get("/api/central/job/get?agent=" + a.id + "&job=" + jid);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json()["has_password"], true);
  EXPECT_EQ(got.json()["has_net_pass"], false);
  EXPECT_EQ(got.json()["job"]["name"], "Office");
  // The id makes this an edit of the existing job, so the list keeps its size of 1 instead of
  // growing to 2.
  Json edit = managedReq({a.id}, {{"id", jid}, {"encrypt", true}, {"name", "Office 2"}});
  ASSERT_EQ(post("/api/central/job/save", edit).status, 200);
  ASSERT_EQ(rec(a.id)->Managed.size(), 1u);
  EXPECT_EQ(rec(a.id)->Managed[0].Job.Name, "Office 2");
  EXPECT_EQ(get("/api/central/job/get?agent=" + a.id + "&job=" + jid).json()["has_password"], true);

  // The computer page marks it managed; pause and delete act on it alone.
  auto page = get("/api/central/agent?id=" + a.id);
  EXPECT_EQ(page.json()["managed"], (Json{{jid, true}}));
  EXPECT_FALSE(page.json().contains("local"));
  ASSERT_EQ(post("/api/central/action", {{"agent", a.id}, {"job", jid}, {"action", "toggle"}, {"enabled", false}})
                .status,
            200);
  EXPECT_FALSE(rec(a.id)->Managed[0].Job.Enabled);
  EXPECT_TRUE(rec(b.id)->Managed[0].Job.Enabled);
  ASSERT_EQ(post("/api/central/action", {{"agent", a.id}, {"job", jid}, {"action", "delete"}}).status, 200);
  EXPECT_TRUE(rec(a.id)->Managed.empty());
  EXPECT_EQ(rec(b.id)->Managed.size(), 1u);
}

TEST_F(CentralRoutesTest, RunAndRemove) {
  // The job is written straight into the settings as one of this computer's own, so a "local" run
  // has something to do.
  ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
    engine::Job j;
    j.ID = "aaaaaaaaaaaa";
    j.Name = "Own";
    j.Type = engine::JobType::Versioned;
    j.Sources = {path("src")};
    j.Dest = path("dest");
    j.Enabled = true;
    s.Jobs.push_back(j);
    return Ok();
  }));
  const pc a = join("PC9", {job("j1"), job("j2"), job("j3", false)});
  const pc b = join("PC8", {job("k1")});

  // "local" runs this computer's job and queues nothing.
  ASSERT_EQ(post("/api/central/action", {{"agent", "local"}, {"action", "run"}}).status, 200);
  // The backup runs in the background, so its history can only be counted after it has ended.
  manager_->waitRoutines();
  EXPECT_EQ(engine::ReadHistory("aaaaaaaaaaaa", 10).size(), 1u);
  EXPECT_TRUE(rec(a.id)->Cmds.empty());
  // "*" runs it again and queues one command per enabled job elsewhere.
  ASSERT_EQ(post("/api/central/action", {{"agent", "*"}, {"action", "run"}}).status, 200);
  manager_->waitRoutines();
  EXPECT_EQ(engine::ReadHistory("aaaaaaaaaaaa", 10).size(), 2u);
  // Of the three reported jobs j3 is paused, which leaves commands for j1 and j2.
  EXPECT_EQ(rec(a.id)->Cmds.size(), 2u);
  EXPECT_EQ(rec(b.id)->Cmds.size(), 1u);
  EXPECT_EQ(rec(b.id)->Cmds[0].JobID, "k1");

  // The local computer's page shows its own history.
  auto local = get("/api/central/agent?id=local");
  EXPECT_EQ(local.json()["local"], true);
  EXPECT_EQ(local.json()["managed"], Json::object());
  EXPECT_EQ(local.json()["runs"].size(), 2u);

  ASSERT_EQ(post("/api/central/action", {{"agent", a.id}, {"action", "remove"}}).status, 200);
  EXPECT_FALSE(rec(a.id));
  // The removed computer still gets a proper answer, and that is how it learns that it has been
  // removed. The second removal below finds no record and gives 404.
  auto gone = sync(a.id, a.token, {});
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["removed"], true);
  EXPECT_EQ(post("/api/central/action", {{"agent", a.id}, {"action", "remove"}}).status, 404);
}

// No other computer has joined. Toggle and delete need one particular computer, so "*" is not
// found, while a run for all with nothing to start still succeeds.
TEST_F(CentralRoutesTest, ActionsOnAnEmptyTable) {
  for (const char* action : {"toggle", "delete"}) {
    auto r = post("/api/central/action", {{"agent", "*"}, {"action", action}, {"job", "x"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.error(), "Computer not found");
  }
  EXPECT_EQ(post("/api/central/action", {{"agent", "*"}, {"action", "run"}}).json(), ok());
  EXPECT_EQ(call("POST", "/api/central/action", "{\"agent\":").status, 404);  // unreadable: no computer named
}

}  // namespace
}  // namespace vw::console
