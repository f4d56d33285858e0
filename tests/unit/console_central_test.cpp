// The central console and the agent over real TLS on loopback: PC1's own
// agent joins PC1's central (one installation may be both), and a raw
// pinned client plays other computers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "base/encoding.h"
#include "central/agent.h"
#include "central/central.h"
#include "central/client.h"
#include "central_fixture.h"
#include "engine/history.h"
#include "platform/fs.h"
#include "platform/winsys.h"

namespace vw::console {
namespace {

using testing::CentralTest;
using testing::freePort;
using testing::kKey;

// ---- join code ------------------------------------------------------------

TEST(JoinCode, ParsesWhatIsPastedAndRefusesWhatIsNot) {
  joinCode c{{"https://10.0.0.5:47815", "https://SRV:47815"}, std::string(64, 'f'), kKey, "SRV"};
  const std::string code = EncodeJoinCode(c);
  ASSERT_EQ(code.rfind("VW1-", 0), 0u);
  std::string broken = code;
  // Line breaks and blanks go into the middle and near the end, as happens when a long code is
  // wrapped in a mail. The parser has to drop them wherever they stand.
  broken.insert(10, " \n\t");
  broken.insert(broken.size() - 3, "\r\n  ");
  // Written by hand with the short member names, so that single members can be left out. The name
  // is optional, but an empty key makes the code useless and is refused.
  const std::string noName = "VW1-" + Base64URLEncode(R"({"u":["https://a:1"],"f":"ab","k":"cd"})");
  const std::string noKey = "VW1-" + Base64URLEncode(R"({"u":["https://a:1"],"f":"ab","k":""})");

  // There are two kinds of refusal. Text without the exact prefix "VW1-", capitals and dash
  // included, is not a join code; text with the prefix whose rest cannot be decoded or lacks a
  // needed member is an incomplete one.
  struct Case {
    std::string text;
    std::string err;  // empty: parses
  } cases[] = {
      {code, ""},
      {broken, ""},
      {noName, ""},
      {"vw1-" + code.substr(4), kNotJoinCode},
      {"VW1", kNotJoinCode},
      {"VW1-", kIncompleteJoinCode},
      {"VW1-%%%", kIncompleteJoinCode},
      {noKey, kIncompleteJoinCode},
      {"VW1-" + Base64URLEncode(std::string(40, '[')), kIncompleteJoinCode},
  };
  for (const auto& tc : cases) {
    auto r = parseJoinCode(tc.text);
    if (tc.err.empty()) {
      ASSERT_TRUE(r) << tc.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << tc.text;
      EXPECT_EQ(r.error().message(), tc.err) << tc.text;
    }
  }
  // Parsing without an error is not enough, as the white space must not have altered any member
  // either.
  auto back = parseJoinCode(broken);
  EXPECT_EQ(back->URLs, c.URLs);
  EXPECT_EQ(back->Fingerprint, c.Fingerprint);
  EXPECT_EQ(back->Key, kKey);
  EXPECT_EQ(back->Name, "SRV");
}

TEST(Protocol, SyncRequestsAreBounded) {
  syncIn in;
  // One more than the limit of 300. The agent keeps to the same number, as
  // AgentSendsEachRunOnceAndOnlyTheLastWeekAtFirst shows.
  for (int i = 0; i < 301; i++) in.Runs.emplace_back();
  syncIn out;
  EXPECT_FALSE(out.FromJSON(in.ToJSON()));  // more runs than one sync carries
  in.Runs.resize(300);
  EXPECT_TRUE(out.FromJSON(in.ToJSON()));
  EXPECT_FALSE(out.FromJSON(Json{{"jobs", "x"}}));  // a wrong-typed member refuses the record
  // kMaxDepth levels are accepted and one more is refused. Brackets inside a string, as in the
  // last line, are text and do not count as nesting.
  EXPECT_FALSE(ParseBounded(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')));
  EXPECT_TRUE(ParseBounded(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));
  EXPECT_TRUE(ParseBounded(R"({"s":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"));
}

TEST(Protocol, ChangeMarkAndTokenHash) {
  // SHA-256("abc")
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Time t = Time::FromUnix(1'700'000'000, 5);
  const std::string mark = changeMark(t, "c0123456789ab");
  EXPECT_EQ(mark.size(), 16u);
  // The mark is the first 16 hex digits of a SHA-256 over the time in nanoseconds followed by the
  // job id. 1700000000 seconds and 5 nanoseconds give 1700000000000000005, so a change one
  // nanosecond later already has another mark.
  EXPECT_EQ(mark, hashToken("1700000000000000005c0123456789ab").substr(0, 16));
  EXPECT_NE(mark, changeMark(t.Add(std::chrono::nanoseconds(1)), "c0123456789ab"));
}

// Reads text into a record and writes the record again.
template <class R>
std::string readAndWrite(const std::string& text) {
  // A failure is returned as text and not raised, so the comparison in the test prints the reason
  // next to the expected record.
  auto j = ParseJSON(text);
  if (!j) return "unparsable: " + j.error().message();
  R r;
  if (auto st = r.FromJSON(*j); !st) return "refused: " + st.error().message();
  return DumpJSON(r.ToJSON());
}

// Each text is read and written once and must come back byte for byte. A reordered member, a null
// turned into an empty list or a converted time zone would therefore fail, even though the JSON
// would mean much the same.
TEST(Protocol, RecordsReadBackAsTheyWereWritten) {
  // The wire and agents.json in their exact written form: key order, the
  // members left out or null when empty, number and time forms.
  const std::string zero = R"("0001-01-01T00:00:00Z")";
  const std::string info =
      R"({"computer":"PC1","os":"Windows 11 Pro 23H2","version":"2.2.1","server_os":false,"company":"ACME"})";
  // The values are picked for what is easily lost: a zone offset of +01:00, half a second, a total
  // size of 5 TiB that does not fit into 32 bits, a negative free space and a backslash.
  const std::string run =
      R"({"id":"0123456789ab","job_id":"j1","job_name":"Office","kind":"backup","trigger":"schedule",)"
      R"("started":"2026-12-01T21:00:00+01:00","finished":"2026-12-01T21:05:30.5+01:00","status":"ok",)"
      R"("message":"Done.","point":"2026-12-01_210000","files":12,"new_files":2,"changed":1,"removed":0,)"
      R"("skipped":0,"total_size":5497558138880,"read_bytes":4096,"new_stored":2048,"repo_size":8192,)"
      R"("dest":"E:\\","dest_free":-1,"snapshot":true,"warnings":1})";
  const std::string fullJob =
      R"({"id":"j1","name":"Office","type":"mirror","enabled":true,"managed":false,"sources":["C:\\Data"],)"
      R"("dest":"E:\\","schedule":{"mode":"daily","time":"21:00","days":[1,5],"every":0,"from":"","to":"",)"
      R"("month_day":0},"schedule_text":"At 21:00 on Monday, Friday","last_run":)" + run +
      R"(,"last_good":"2026-12-01T21:00:00+01:00","next_run":"2026-12-04T21:00:00+01:00","dest_ok":true,)"
      R"("size":8589934592})";
  // A job that never ran leaves out last_run and next_run altogether but still writes last_good as
  // the zero time. Its unset days are null and not an empty list.
  const std::string bareJob =
      R"({"id":"j2","name":"","type":"versioned","enabled":false,"managed":true,"sources":[],"dest":"",)"
      R"("schedule":{"mode":"manual","time":"","days":null,"every":0,"from":"","to":"","month_day":0},)"
      R"("schedule_text":"Manual only","last_good":)" + zero + R"(,"dest_ok":false,"size":0})";
  const std::string task =
      R"({"id":"t1","kind":"backup","job_id":"j1","job_name":"Office","phase":"Reading files","pct":42})";
  const std::string cmd = R"({"id":"c1","type":"run","job_id":"j1","time":"2026-12-02T08:00:00Z"})";
  engine::Job managed;
  managed.ID = "0123456789ab";
  managed.Name = "Office";
  managed.Managed = true;
  // The job's own text comes from its ToJSON, so the rows below fix only the form of the records
  // wrapped around it.
  const std::string job = DumpJSON(managed.ToJSON());
  // Password and network logon are left out when empty, and this row must not grow them as empty
  // strings.
  const std::string bareSyncJob = R"({"job":)" + job + R"(,"hash":"0011223344556677"})";
  const std::string managedRec = R"({"job":)" + job +
                                 R"(,"pass_enc":"dp:QUJD","net_user":"ann","net_pass_enc":"dp:REVG",)"
                                 R"("updated":"2026-12-01T10:00:00+01:00"})";
  const std::string agent =
      R"({"id":"a1","token_hash":"ab","joined":"2026-11-01T09:00:00+01:00","last_seen":"2026-12-02T08:00:00Z",)"
      R"("ip":"127.0.0.1","info":)" + info + R"(,"jobs":[)" + fullJob + R"(],"tasks":[)" + task +
      R"(],"job_errors":{"j2":"The backup drive is missing."},"managed":[)" + managedRec + R"(],"cmds":[)" + cmd +
      R"(],"ack":"2026-12-02T08:00:01Z"})";
  // An agent record without job errors omits the member, whereas an empty sync writes it as an
  // empty object. The two forms are not interchangeable.
  const std::string bareAgent = R"({"id":"a2","token_hash":"cd","joined":)" + zero + R"(,"last_seen":)" + zero +
                                R"(,"ip":"","info":)" + info +
                                R"(,"jobs":[],"tasks":[],"managed":[],"cmds":[],"ack":)" + zero + "}";

  // The function pointer lets a single table hold rows for different record types, as each row
  // names its own instance of readAndWrite.
  struct Case {
    const char* what;
    std::string text;
    std::string (*again)(const std::string&);
  } cases[] = {
      {"info", info, readAndWrite<agentInfo>},
      {"job with its last and next run", fullJob, readAndWrite<agentJob>},
      {"job without runs", bareJob, readAndWrite<agentJob>},
      {"task", task, readAndWrite<agentTask>},
      {"command", cmd, readAndWrite<agentCmd>},
      {"sync", R"({"info":)" + info + R"(,"jobs":[)" + bareJob + R"(],"tasks":[)" + task + R"(],"runs":[)" + run +
                   R"(],"job_errors":{"j2":"The backup drive is missing."},"done_cmds":["c1"]})",
       readAndWrite<syncIn>},
      {"empty sync",
       R"({"info":)" + info + R"(,"jobs":[],"tasks":[],"runs":[],"job_errors":{},"done_cmds":null})",
       readAndWrite<syncIn>},
      {"managed job with secrets",
       R"({"job":)" + job + R"(,"password":"secret","net_user":"ann","net_pass":"pw","hash":"0011223344556677"})",
       readAndWrite<syncJob>},
      {"managed job without secrets", bareSyncJob, readAndWrite<syncJob>},
      {"answer", R"({"central":"HQ","managed":[)" + bareSyncJob + R"(],"cmds":[)" + cmd +
                     R"(],"ack":"2026-12-02T08:00:01Z","interval":60})",
       readAndWrite<syncOut>},
      {"removal", R"({"central":"","managed":[],"cmds":null,"ack":)" + zero +
                      R"(,"interval":0,"removed":true,"message":")" + kRemovedMessage + R"("})",
       readAndWrite<syncOut>},
      {"enrolment", R"({"key":"k","info":)" + info + R"(,"id":"a1"})", readAndWrite<enrollIn>},
      {"enrolment answer", R"({"agent_id":"a1","token":"tok","central":"HQ"})", readAndWrite<enrollOut>},
      {"stored managed job", managedRec, readAndWrite<managedJob>},
      {"stored managed job without secrets", R"({"job":)" + job + R"(,"updated":)" + zero + "}",
       readAndWrite<managedJob>},
      {"run log line", R"({"agent":"a1","computer":"PC1","rec":)" + run + "}", readAndWrite<centralRun>},
      {"agent", agent, readAndWrite<agentRec>},
      {"agent without job errors", bareAgent, readAndWrite<agentRec>},
      {"agents file", R"({"agents":{"a1":)" + agent + R"(,"a2":)" + bareAgent +
                          R"(},"last_round":"2026-12-02T08:00:00Z","last_daily":"2026-12-02T07:00:00Z",)"
                          R"("last_summary":"2026-12-01T08:00:00Z","summary_err":"The mail server refused."})",
       readAndWrite<centralState>},
      {"empty agents file",
       R"({"agents":{},"last_round":)" + zero + R"(,"last_daily":)" + zero + R"(,"last_summary":)" + zero + "}",
       readAndWrite<centralState>},
  };
  // The loop uses EXPECT and not ASSERT, so one changed record does not hide the others.
  for (const auto& tc : cases) EXPECT_EQ(tc.again(tc.text), tc.text) << tc.what;
}

// ---- listener, TLS and pinning ---------------------------------------------

// Whether a raw TLS client limited to one version completes a handshake.
bool handshake(int port, int version) {
  // A client context does not verify the certificate by default in OpenSSL, so the result depends
  // on the connection and the protocol version and not on who signed the certificate.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Without this the client itself would decline the old versions, and a failed handshake would
  // say nothing about the listener.
  SSL_CTX_set_security_level(ctx, 0);  // let the client offer old versions at all
  // The lowest and highest version are the same, so the two sides cannot settle on another one.
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  // False also means that nobody listens on the port. RoleSwitchesAndPortsFollowTheSettings uses
  // it in that sense.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
    // SSL_free leaves a descriptor given by SSL_set_fd open, so the socket is closed separately.
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

TEST_F(CentralTest, ListenerSpeaksTLS12AndUpOnly) {
  enable();
  // A listener that failed to open would make the two refusals below pass for the wrong reason.
  ASSERT_EQ(central().err(), "");
  EXPECT_TRUE(handshake(cport_, TLS1_2_VERSION));
  EXPECT_TRUE(handshake(cport_, TLS1_3_VERSION));
  EXPECT_FALSE(handshake(cport_, TLS1_1_VERSION));
  EXPECT_FALSE(handshake(cport_, TLS1_VERSION));
}

// Computers that open connections and never finish their handshake, more
// than the listener holds, neither keep others from enrolling nor stay
// beyond the time limit of a request's head.
TEST_F(CentralTest, StalledHandshakesNeverHoldTheListener) {
  enable();
  ASSERT_EQ(central().err(), "");
  // Two more than the listener holds, so it is full before the enrolment arrives and must give up
  // old connections to take new ones.
  const size_t count = limits_.maxConnections + 2;
  std::vector<std::unique_ptr<testing::Raw>> stalled;
  for (size_t i = 0; i < count; i++) {
    stalled.push_back(std::make_unique<testing::Raw>(cport_));
    ASSERT_TRUE(stalled.back()->connected());
    // A TLS record header has five bytes and only three are sent, so the listener has to keep
    // waiting for the rest.
    ASSERT_TRUE(stalled.back()->send(std::string("\x16\x03\x01", 3)));  // a TLS record begun, never ended
  }
  auto in = enroll(kKey, "PC7");
  ASSERT_TRUE(in) << in.error().message();
  // The oldest made room for the enrolment.
  EXPECT_EQ(stalled.front()->readToEnd(), "");
  EXPECT_TRUE(stalled.front()->ended());

  // The newest are closed once the limit has passed, not before.
  steady_.advance(limits_.head - std::chrono::milliseconds(1));
  central().wakeListenerForTest();
  // The finished enrolment shows that the listener has been at work since the clock moved, so the
  // open connection was really spared and not just overlooked.
  ASSERT_TRUE(enroll(kKey, "PC8"));
  EXPECT_TRUE(stalled.back()->stillOpen());
  // One millisecond was left, so two more put the connection one millisecond past the limit.
  steady_.advance(std::chrono::milliseconds(2));
  central().wakeListenerForTest();
  EXPECT_EQ(stalled.back()->readToEnd(), "");
  EXPECT_TRUE(stalled.back()->ended());
}

TEST_F(CentralTest, PinIsCheckedBeforeTheRequestIsSent) {
  enable();
  const std::string fp = central().fingerprint();
  ASSERT_EQ(fp.size(), 64u);
  enrollIn in;
  in.Key = kKey;
  in.Info.Computer = "PC9";
  // The wrong pin goes first, while no computer is enrolled. The count of 0 then shows that the
  // key and the name were never delivered.
  for (const std::string& pin : {std::string(64, '0'), fp}) {
    pinnedClient c(pin, std::chrono::seconds(15));
    auto r = c.postJSON(url() + "/agent/enroll", {}, in.ToJSON());
    if (pin == fp) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(kPinMismatch), std::string::npos) << r.error().message();
      EXPECT_EQ(agentCount(), 0u);  // the request never reached the central
    }
  }
  // The fingerprint of a code written in capitals pins the same certificate.
  std::string upper = fp;
  // A fingerprint is hexadecimal, so its letters may come in either case.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  pinnedClient c(upper, std::chrono::seconds(15));
  EXPECT_TRUE(c.postJSON(url() + "/agent/enroll", {}, in.ToJSON()));
}

TEST_F(CentralTest, CertificateAndRecordsOutliveARestart) {
  enable();
  ASSERT_TRUE(agent().Join(central().JoinCode()));
  const std::string fp = central().fingerprint();
  std::string cert = *platform::ReadWholeFile(centralDir() + "\\cert.pem");
  EXPECT_NE(cert.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(platform::ReadWholeFile(centralDir() + "\\key.pem")->find("BEGIN EC PRIVATE KEY"), std::string::npos);

  // The first central has to let go of the port before the second can listen on it.
  central().Close();
  // The second central has do-nothing hooks and builds its state from the files alone. The same
  // fingerprint matters because computers that joined have pinned it, and a new certificate would
  // lock them out.
  Central again(*srv_, CentralOptions{[](auto) {}, [](int) {}, [] {}, {}, {}});
  again.Apply();
  EXPECT_EQ(again.fingerprint(), fp);
  // The list holds the "local" entry as well as the joined agent of PC1. agentCount, used in other
  // tests, leaves the local entry out.
  EXPECT_EQ(again.agentsCopy().size(), 2u);
  again.Close();
}

TEST_F(CentralTest, RoleSwitchesAndPortsFollowTheSettings) {
  enable();
  EXPECT_EQ(central().port(), cport_);
  const std::string code = central().JoinCode();
  auto parsed = parseJoinCode(code);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->URLs, (std::vector<std::string>{url(), "https://PC1:" + std::to_string(cport_)}));
  EXPECT_EQ(parsed->Name, "PC1");

  // Another port that is taken: the old listener closes, none runs.
  const int busy = freePort();
  // The address stays zero, which binds every interface, so the central cannot open the port next
  // to this socket.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(busy));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // enable uses cport_, so the old port is remembered before it is overwritten.
  const int old = cport_;
  cport_ = busy;
  enable();
  EXPECT_EQ(central().err(), "port " + std::to_string(busy) + " cannot be opened: Address already in use");
  // The old port is closed even though the new one could not be opened. The central does not fall
  // back to it.
  EXPECT_FALSE(handshake(old, TLS1_2_VERSION));
  ::close(holder);

  // The settings are the same as in the failed attempt, so applying them again must try the port
  // once more.
  enable();
  EXPECT_EQ(central().err(), "");
  EXPECT_TRUE(handshake(busy, TLS1_2_VERSION));
  // Off: enrolment is refused while the listener still runs; Apply closes
  // it and takes the firewall rule away.
  ASSERT_TRUE(store_->Update([](engine::Settings& s) {
    s.Central.Enabled = false;
    return Ok();
  }));
  auto r = enroll(kKey, "PC9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kJoinRefused);
  EXPECT_EQ(sync("x", "y", {}).error().message(), "the central console is switched off");
  central().Apply();
  EXPECT_FALSE(handshake(busy, TLS1_2_VERSION));
  EXPECT_EQ(central().JoinCode(), "");
  std::lock_guard<std::mutex> lk(sleepMu_);
  // Three entries come from three enables and one switch-off. The two enables on the busy port
  // leave a single entry between them, and 0 takes the rule away.
  EXPECT_EQ(firewall_, (std::vector<int>{old, busy, 0}));
}

// ---- enrolment ------------------------------------------------------------

TEST_F(CentralTest, WrongKeyIsRefusedAfterASecond) {
  enable();
  // The keys have the right length with another first character, one character too few, and no
  // character at all. All three must take the same path to the same refusal.
  for (const std::string& key : {std::string("b") + kKey.substr(1), kKey.substr(1), std::string()}) {
    auto r = enroll(key, "PC9");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kJoinRefused);
  }
  EXPECT_EQ(agentCount(), 0u);
  std::lock_guard<std::mutex> lk(sleepMu_);
  // The delay goes through a hook that only notes it, so the test sees one second per refusal
  // without waiting for it.
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(1)));
}

TEST_F(CentralTest, EnrolmentNeverTakesOverAnotherComputer) {
  enable();
  ASSERT_TRUE(agent().Join(central().JoinCode()));
  const std::string id = store_->Get().Agent.AgentID;
  ASSERT_EQ(id.size(), 16u);
  // Someone with the join code claims PC1's id and name, without its token,
  // or with a wrong one.
  auto a = enroll(kKey, "PC1", id);
  // The headers are how a computer proves that it owns the id in the request. With a token of 48
  // zeros the proof fails, and the name in small letters makes no difference.
  auto b = enroll(kKey, "pc1", id, {{"X-VW-Agent", id}, {"X-VW-Token", std::string(48, '0')}});
  ASSERT_TRUE(a && b);
  // The enrolment itself succeeds, because the join key is right, but it gets a new id and the
  // existing record is left as it was.
  EXPECT_NE((*a)["agent_id"], id);
  EXPECT_NE((*b)["agent_id"], id);
  EXPECT_EQ((*a)["token"].get<std::string>().size(), 48u);
  for (const auto& rec : central().agentsCopy()) {
    if (rec.ID != "local") {
      EXPECT_EQ(rec.IP, "127.0.0.1");
    }
  }
  // PC1's own agent and the two newcomers.
  EXPECT_EQ(agentCount(), 3u);
  // PC1 still syncs with its own record, and joining again with its token
  // keeps that record.
  ASSERT_TRUE(agent().sync());
  EXPECT_EQ(agent().status()["error"], "");
  // This time the agent holds the valid token, so it gets its old id back and the count stays at
  // 3.
  ASSERT_TRUE(agent().Join(central().JoinCode()));
  EXPECT_EQ(store_->Get().Agent.AgentID, id);
  EXPECT_EQ(agentCount(), 3u);
  // The file keeps only the token's hash.
  auto file = *platform::ReadWholeFile(centralDir() + "\\agents.json");
  // The agent keeps its token encrypted in the settings, so it is decrypted here to search the
  // central's file for the plain text. The central needs only the hash to check a token.
  auto token = platform::unprotect(store_->Get().Agent.TokenEnc);
  EXPECT_EQ(file.find(*token), std::string::npos);
  EXPECT_NE(file.find(hashToken(*token)), std::string::npos);
}

TEST_F(CentralTest, JoinTriesAddressesInOrderAndStopsAtARefusal) {
  enable();
  auto code = *parseJoinCode(central().JoinCode());
  const std::string dead = "https://127.0.0.1:" + std::to_string(freePort());
  // The dead address goes in front, and the cut to two entries drops the one made from the
  // computer name. What remains is the dead address followed by the working one.
  code.URLs.insert(code.URLs.begin(), dead);
  code.URLs.resize(2);
  ASSERT_EQ(*agent().Join(EncodeJoinCode(code)), "PC1");
  // The address that answered moves to the front, and the dead one is kept as a fallback.
  EXPECT_EQ(store_->Get().Agent.URLs, (std::vector<std::string>{url(), dead}));
  // The first sync reaches back seven days from the join, so older history is not sent.
  EXPECT_EQ(store_->Get().Agent.Cursor, clock_.Now().Add(-std::chrono::hours(24 * 7)));

  // A refused key ends the join with the central's own text.
  auto before = store_->Get().Agent;
  code.Key = "wrong";
  // The working address comes first now. Its refusal is final, so the answer is that text and not
  // the list of unreachable addresses that the dead one would lead to.
  code.URLs = {url(), dead};
  auto r = agent().Join(EncodeJoinCode(code));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kJoinRefused);
  // Nothing reachable: one line per address.
  code.URLs = {dead};
  r = agent().Join(EncodeJoinCode(code));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("The Central Console could not be reached.", 0), 0u);
  EXPECT_NE(r.error().message().find("\n" + dead + ": Post \"" + dead + "/agent/enroll\": "), std::string::npos);
  // Neither failed join may touch the stored membership, so the computer stays joined as before.
  EXPECT_EQ(store_->Get().Agent.TokenEnc, before.TokenEnc);
}

// ---- sync -----------------------------------------------------------------

TEST_F(CentralTest, UnknownAgentOrWrongTokenIsToldItWasRemoved) {
  enable();
  auto e = enroll(kKey, "PC9");
  ASSERT_TRUE(e);
  const std::string id = (*e)["agent_id"];
  const Time enrolled = clock_.Now();
  // Without this step a changed LastSeen would equal the time of enrolment and go unnoticed.
  clock_.Advance(std::chrono::hours(1));
  // A known id with a wrong token, the same id with none, and an unknown id with a valid token all
  // get the same answer.
  for (const auto& [who, token] : std::vector<std::pair<std::string, std::string>>{
           {id, std::string(48, '0')}, {id, ""}, {"0000000000000000", (*e)["token"]}}) {
    auto r = sync(who, token, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, syncOut::RemovedAnswer().ToJSON());
    EXPECT_EQ((*r)["interval"], 0);
    EXPECT_EQ((*r)["central"], "");
  }
  // Entry 0 is the local computer, so the enrolled one is entry 1.
  EXPECT_EQ(central().agentsCopy()[1].LastSeen, enrolled);  // nothing changed
}

TEST_F(CentralTest, EveryRunIsStoredOnceWhateverItsFinishTime) {
  enable();
  auto e = enroll(kKey, "PC9");
  const std::string id = (*e)["agent_id"], token = (*e)["token"];
  syncIn in;
  in.Info.Computer = "PC9";
  in.Runs = {run("000000000001", 1000, "error"), run("000000000002", 2000)};
  ASSERT_TRUE(sync(id, token, in));
  // The answer was lost: the same runs again, with one that finished before
  // the newest stored (a run recorded late).
  in.Runs.push_back(run("000000000003", 1500, "missed"));
  auto r = sync(id, token, in);
  ASSERT_TRUE(r);
  // The acknowledgement is the latest finish time seen and not that of the run stored last, so it
  // does not fall back to 1500.
  EXPECT_EQ(Time::ParseRFC3339((*r)["ack"].get<std::string>())->UnixSec(), 2000);
  auto runs = central().runsOf(id, 10);
  ASSERT_EQ(runs.size(), 3u);
  // Runs come back in reverse order of storing. The late one is therefore first although it
  // finished earlier than the second.
  EXPECT_EQ(runs[0].ID, "000000000003");
  EXPECT_EQ(runs[2].ID, "000000000001");
  // Failure alerts are handed on only while switched on.
  srv_.reset();  // waits for the alert routines
  std::lock_guard<std::mutex> lk(sleepMu_);
  EXPECT_TRUE(alerts_.empty());
}

TEST_F(CentralTest, FailedBackupsReachTheAlertHandOff) {
  ASSERT_TRUE(store_->Update([](engine::Settings& s) {
    s.Central.FailAlert = true;
    return Ok();
  }));
  enable();
  auto e = enroll(kKey, "PC9");
  syncIn in;
  // A failed check is not a failed backup, so this run is stored but must not raise an alert.
  auto verify = run("000000000004", 900, "error");
  verify.Kind = "verify";
  in.Runs = {run("000000000001", 1000, "error"), run("000000000002", 2000), run("000000000003", 3000, "missed"),
             verify};
  ASSERT_TRUE(sync((*e)["agent_id"], (*e)["token"], in));
  ASSERT_TRUE(sync((*e)["agent_id"], (*e)["token"], in));  // replayed: no second alert
  srv_.reset();
  std::lock_guard<std::mutex> lk(sleepMu_);
  // Both "error" and "missed" count as failures. The successful run and the failed check are left
  // out.
  EXPECT_EQ(alerts_, (std::vector<std::string>{"000000000001", "000000000003"}));
  EXPECT_EQ(alertCalls_, 1);  // one hand-off for the sync's failures
}

TEST_F(CentralTest, CommandsLeaveOnlyWhenDoneIsReported) {
  enable();
  auto e = enroll(kKey, "PC9");
  const std::string id = (*e)["agent_id"], token = (*e)["token"];
  syncIn in;
  agentJob j;
  j.ID = "j1";
  j.Type = "versioned";
  j.Enabled = true;
  agentJob paused = j;
  paused.ID = "j2";
  paused.Enabled = false;
  in.Jobs = {j, paused};
  ASSERT_TRUE(sync(id, token, in));
  // An empty job id stands for every enabled job. Only j1 is enabled, so this queues one command.
  ASSERT_TRUE(central().queueRun(id, ""));
  clock_.Advance(std::chrono::hours(25));
  ASSERT_TRUE(central().queueRun(id, "j1"));
  auto r = sync(id, token, in);
  // The first command is 25 hours old and the second is new, but both belong to j1. Age alone does
  // not remove a command while the computer has reported nothing as done.
  ASSERT_EQ((*r)["cmds"].size(), 2u);  // nothing reported done: the old one stays
  // Waiting commands shorten the interval to 10, and without any it is 30, as checked below.
  EXPECT_EQ((*r)["interval"], 10);
  EXPECT_EQ((*r)["cmds"][0]["job_id"], "j1");
  in.DoneCmds = {(*r)["cmds"][1]["id"]};
  r = sync(id, token, in);
  EXPECT_TRUE((*r)["cmds"].is_null());  // done, and the other is over 24 hours old
  EXPECT_EQ((*r)["interval"], 30);
  EXPECT_FALSE(central().queueRun("nobody", ""));
}

TEST_F(CentralTest, RunLogIsTrimmedAtStartOnlyWhenLong) {
  // Exactly at the limit nothing may be trimmed, and one line more must cause it.
  for (size_t lines : {kRunsTrimAbove, kRunsTrimAbove + 1}) {
    // Neither line is a usable run: one is not JSON and the other names no computer. They are
    // skipped while loading and do not stop the lines after them.
    std::string text = "not json\n{\"agent\":\"\"}\n";
    for (size_t i = 0; i < lines; i++) {
      centralRun r{"a1", "PC9", run("r" + std::to_string(i), static_cast<int64_t>(i))};
      text += DumpJSON(r.ToJSON()) + "\n";
    }
    ASSERT_TRUE(platform::WriteWholeFile(centralDir() + "\\runs.jsonl", text));
    Central c(*srv_);
    auto runs = c.runsOf("a1", 100000);
    EXPECT_EQ(runs.size(), lines > kRunsTrimAbove ? kRunsKeep : lines);
    // Lines are written from oldest to newest, so trimming must drop the start of the file and
    // keep its end.
    EXPECT_EQ(runs.front().ID, "r" + std::to_string(lines - 1));
    // The unreadable first line serves as a marker. It is still there when the file was left alone
    // and gone once it was written anew.
    const bool rewritten = platform::ReadWholeFile(centralDir() + "\\runs.jsonl")->rfind("not json", 0) != 0;
    EXPECT_EQ(rewritten, lines > kRunsTrimAbove);
  }
}

// ---- the agent ------------------------------------------------------------

TEST_F(CentralTest, AgentSendsEachRunOnceAndOnlyTheLastWeekAtFirst) {
  enable();
  const int64_t now = clock_.Now().UnixSec();
  // Eight days back is one day outside the week that a new member sends.
  engine::appendHistory(run("00000000000a", now - 8 * 86400), {});
  for (int i = 0; i < 350; i++) {
    char id[13];
    // The number is padded to 12 digits and a closing zero byte, which fills the 13 bytes exactly.
    std::snprintf(id, sizeof id, "%012d", i);
    engine::appendHistory(run(id, now - 3600 + i), {});
  }
  ASSERT_TRUE(agent().Join(central().JoinCode()));
  const std::string me = store_->Get().Agent.AgentID;
  ASSERT_TRUE(agent().sync());
  // Of the 350 recent runs one sync carries 300. Number 299 as the newest stored shows that the
  // oldest go first and 50 remain.
  EXPECT_EQ(central().runsOf(me, 1000).size(), 300u);
  EXPECT_EQ(central().runsOf(me, 1).front().ID, "000000000299");
  // A run recorded late with an early finish time still goes.
  engine::appendHistory(run("00000000000b", now - 7200), {});
  // Two syncs are made so that the remaining 50 and the late run arrive, and a run sent again
  // would show up as a duplicate. 350 and the late one make 351.
  ASSERT_TRUE(agent().sync());
  ASSERT_TRUE(agent().sync());
  auto runs = central().runsOf(me, 1000);
  EXPECT_EQ(runs.size(), 351u);
  EXPECT_EQ(runs.front().ID, "00000000000b");
  std::set<std::string> ids;
  for (const auto& r : runs) ids.insert(r.ID);
  EXPECT_EQ(ids.size(), 351u);
  EXPECT_FALSE(ids.count("00000000000a"));  // more than a week before the join
}

TEST_F(CentralTest, ManagedJobsArriveProtectedAndFollowTheCentral) {
  enable();
  ASSERT_TRUE(agent().Join(central().JoinCode()));
  const std::string me = store_->Get().Agent.AgentID;
  Central::managedSave req;
  req.agents = {me};
  req.job.Name = "Office";
  req.job.Sources = {path("src")};
  req.job.Dest = path("dest");
  req.job.Encrypt = true;
  req.job.Sched.Mode = "manual";
  req.password = "s3cret!";
  std::filesystem::create_directories(path("src"));
  std::filesystem::create_directories(path("dest"));
  // The password is given in plain text here. The central stores it protected, the sync carries it
  // over, and the agent protects it again for its own settings.
  auto saved = central().saveManaged(req);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(agent().sync());
  auto s = store_->Get();
  ASSERT_EQ(s.Jobs.size(), 1u);
  const engine::Job job = s.Jobs[0];
  EXPECT_TRUE(job.Managed);
  EXPECT_EQ(job.ID.size(), 13u);
  EXPECT_EQ(job.ID[0], 'c');
  EXPECT_EQ(*platform::unprotect(job.PassEnc), "s3cret!");
  EXPECT_EQ(platform::ReadWholeFile(dir_ + "/config.json")->find("s3cret!"), std::string::npos);
  EXPECT_EQ(platform::ReadWholeFile(centralDir() + "\\agents.json")->find("s3cret!"), std::string::npos);
  for (const auto& a : central().agentsCopy()) {
    // Copies are handed out with the secret blanked, so code that needs the password cannot get it
    // from agentsCopy.
    for (const auto& m : a.Managed) EXPECT_EQ(m.PassEnc, "");
  }

  // Paused at the central: paused here; deleted there: gone here.
  ASSERT_TRUE(central().toggleManaged(me, job.ID, false));
  // The agent learns of a change only when it syncs, so each change at the central is followed by
  // a sync.
  ASSERT_TRUE(agent().sync());
  EXPECT_FALSE(store_->Get().Jobs[0].Enabled);
  ASSERT_TRUE(central().deleteManaged(me, job.ID));
  ASSERT_TRUE(agent().sync());
  // A job deleted at the central is deleted here too. That differs from removing the whole
  // computer, where the jobs stay.
  EXPECT_TRUE(store_->Get().Jobs.empty());
}

TEST_F(CentralTest, AgentRefusesWhatACentralMayNotDefine) {
  ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
    engine::Job own;
    own.ID = "aaaaaaaaaaaa";
    own.Name = "Own";
    own.Type = engine::JobType::Versioned;
    own.Sources = {path("src")};
    own.Dest = "\\\\nas\\backup\\own";
    own.Enabled = true;
    s.Jobs.push_back(own);
    // The logon is stored for the share and not for a single folder, so the own job in "own" and
    // the managed one in "m" depend on the same entry.
    s.Network.push_back(engine::NetCred{"\\\\nas\\backup", "ann", *platform::protect("secret")});
    return Ok();
  }));
  // Builds a job that is acceptable as it stands, so each list entry below is refused only for the
  // one thing changed in it. Its logon for the shared network folder differs from the stored one
  // on purpose.
  auto managed = [&](const std::string& id) {
    syncJob sj;
    sj.Job.ID = id;
    sj.Job.Name = "M " + id;
    sj.Job.Type = engine::JobType::Versioned;
    sj.Job.Sources = {path("src")};
    sj.Job.Dest = "\\\\nas\\backup\\m";
    sj.Job.Enabled = true;
    sj.Job.Sched.Mode = "manual";
    sj.NetUser = "mallory";
    sj.NetPass = "taken";
    sj.Hash = "0000000000000001";
    return sj;
  };
  std::vector<syncJob> list;
  list.push_back(managed("c000000000001"));
  list.back().Job.Type = engine::JobType::Image;
  list.push_back(managed("c000000000002"));
  // The mere presence of SQL options is enough for a refusal, even with default values.
  list.back().Job.SQL = engine::SQLOptions{};
  list.push_back(managed("c000000000003"));
  list.back().Job.PreCmd = "whoami";
  list.push_back(managed("c000000000004"));
  list.back().Job.PostCmd = "whoami";
  list.push_back(managed("aaaaaaaaaaaa"));  // one of this computer's own jobs
  list.push_back(managed("c000000000005"));  // an ordinary managed job
  // The list is handed over directly, without a central or a join, because the agent must apply
  // these rules whatever it is sent.
  agent().applyManaged(list);

  auto s = store_->Get();
  // The own job and the one ordinary managed job. The five refused entries before it must not keep
  // the last one from being applied.
  ASSERT_EQ(s.Jobs.size(), 2u) << agent().status().dump();
  EXPECT_EQ(s.Jobs[0].Name, "Own");
  EXPECT_FALSE(s.Jobs[0].Managed);
  EXPECT_EQ(s.Jobs[1].ID, "c000000000005");
  ASSERT_EQ(s.Network.size(), 1u);
  EXPECT_EQ(s.Network[0].User, "ann");  // the own job's logon stays
  EXPECT_EQ(*platform::unprotect(s.Network[0].PassEnc), "secret");
  auto errs = agent().status()["job_errors"];
  // Four entries are of a kind that a central may not define, and one uses the id of an own job.
  // The accepted job leaves no error behind.
  EXPECT_EQ(errs.size(), 5u);
  for (const char* id : {"c000000000001", "c000000000002", "c000000000003", "c000000000004"}) {
    EXPECT_EQ(errs[id], kCentralOnlyJob);
  }
  EXPECT_TRUE(errs.contains("aaaaaaaaaaaa"));
}

TEST_F(CentralTest, RunCommandStartsOneBackupAndRemovalLeaves) {
  enable();
  std::filesystem::create_directories(path("src"));
  writeFile(path("src/a.txt"), "hello");
  ASSERT_TRUE(store_->Update([&](engine::Settings& s) {
    engine::Job job;
    job.ID = "bbbbbbbbbbbb";
    job.Name = "Docs";
    job.Type = engine::JobType::Versioned;
    job.Sources = {path("src")};
    job.Dest = path("dest");
    job.Enabled = true;
    s.Jobs.push_back(job);
    return Ok();
  }));
  ASSERT_TRUE(agent().Join(central().JoinCode()));
  const std::string me = store_->Get().Agent.AgentID;
  ASSERT_TRUE(agent().sync());
  ASSERT_TRUE(central().queueRun(me, "bbbbbbbbbbbb"));
  std::vector<agentCmd> cmds = {agentCmd{"cmd000000001", "run", "bbbbbbbbbbbb", clock_.Now()}};
  agent().runCommands(cmds);
  // The central repeats a command until it is reported done, so the agent has to recognise the id
  // and start only one backup.
  agent().runCommands(cmds);  // the same command in the next answer
  manager_->waitRoutines();
  auto central_runs = engine::ReadHistory("bbbbbbbbbbbb", 10);
  ASSERT_EQ(central_runs.size(), 1u);
  EXPECT_EQ(central_runs[0].Trigger, "central");
  // A command for a job that does not exist is noted under the job id it named, and the status
  // shows it from there.
  agent().runCommands({agentCmd{"cmd000000002", "run", "nosuchjob", clock_.Now()}});
  EXPECT_EQ(agent().status()["job_errors"]["nosuchjob"], "Run now from the console: backup job not found");

  ASSERT_TRUE(store_->Update([](engine::Settings& s) {
    // The job is marked as managed by hand, to see what the removal does with managed jobs.
    s.Jobs[0].Managed = true;
    return Ok();
  }));
  ASSERT_TRUE(central().removeAgent(me));
  auto r = agent().sync();
  ASSERT_TRUE(r);
  // An interval of 0 comes from the removal answer and means that there is no next sync.
  EXPECT_EQ(*r, 0);
  auto st = agent().status();
  EXPECT_EQ(st["joined"], false);
  EXPECT_EQ(st["error"], kRemovedMessage);
  EXPECT_EQ(st["managed"], 0);
  ASSERT_EQ(store_->Get().Jobs.size(), 1u);  // kept as an ordinary job
  // The position in the history is cleared together with the membership.
  EXPECT_EQ(store_->Get().Agent.Cursor, Time());
}

TEST_F(CentralTest, AgentRoutesJoinLeaveAndStatus) {
  enable();
  openConsole();
  // This text fails as a join code, so the route answers 400 before any central is contacted.
  auto bad = post("/api/agent/join", Json{{"code", "hello"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), kNotJoinCode);
  auto ok = post("/api/agent/join", Json{{"code", central().JoinCode()}});
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json(), (Json{{"central", "PC1"}}));
  auto st = get("/api/agent/status");
  EXPECT_EQ(st.json()["joined"], true);
  EXPECT_EQ(st.json()["url"], url());
  // Joining alone does not count as a sync, so there is no last successful one yet.
  EXPECT_TRUE(st.json()["last_ok"].is_null());
  // The whole body is searched for the word, so neither the token nor its encrypted form may
  // appear under a member of that name.
  EXPECT_EQ(st.body.find("token"), std::string::npos);
  EXPECT_EQ(post("/api/agent/leave", Json::object()).json(), (Json{{"ok", true}}));
  EXPECT_EQ(get("/api/agent/status").json()["joined"], false);
}

}  // namespace
}  // namespace vw::console
