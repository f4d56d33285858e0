// The shadow-copy client against the scriptable service: the order of its
// calls, the text of every failure, aborts only where a half-made set must
// be given up, the deadline's arithmetic on the test clock, provider
// resolution and mount points, and that every object and record it was given
// goes back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/vss.h"
#include "platform/vss_script.h"

namespace vw::platform::vss {
namespace {

using namespace std::chrono_literals;

// The export is looked up by its decorated C++ name, so the expected call log and the MissingProc
// script below must both spell it exactly like this.
const char* kFactory = "?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z";

// Gives each test a fresh scripted service, installed outside the fixture where newVssSnapshot
// finds it. A test that plays several scenarios replaces sys_ and installs the new one itself,
// since call counts and queued answers would otherwise run on from the scenario before.
class VssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_ = std::make_shared<ScriptedVss>();
    SetVssSystem(sys_);
  }
  // The installed service is not part of the fixture object, so it has to be taken out by hand or
  // it would stay in place after its test.
  void TearDown() override { SetVssSystem(nullptr); }

  Result<std::unique_ptr<VssSnapshot>> Create(std::chrono::steady_clock::duration timeout = 10min,
                                              const MountPointFilter& filter = {},
                                              const MountPointErrorFn& onError = {}) {
    return newVssSnapshot("ms", "C:\\", timeout, filter, onError);
  }

  // Everything handed out came back.
  void ExpectAllReleased() const {
    // Objects, property records and open searches are counted apart because they go back by
    // different calls. Use this only once the snapshot is deleted or dropped: a live one still
    // holds its backup-components object, and Live() would be 1.
    EXPECT_EQ(sys_->Live(), 0) << "acquired " << sys_->Acquired() << ", released " << sys_->Released();
    EXPECT_EQ(sys_->RecordsLive(), 0);
    EXPECT_EQ(sys_->SearchesOpen(), 0);
  }

  std::shared_ptr<ScriptedVss> sys_;
};

TEST(VssErrorTest, MessagesNameTheCallTheCodeAndItsHexValue) {
  struct Case {
    const char* text;
    HRESULT code;
    const char* want;
  };
  // Zero prints as 0x0 without padding, and hex letters are lower case, as in 0x8004230e. A code
  // without a known name becomes UNKNOWN but keeps its number, even between named neighbours:
  // 0x80042306 has a name in the failure table below, 0x80042305 has none.
  const std::vector<Case> cases = {
      {"StartSnapshotSet() failed", 0x80042316,
       "VSS error: StartSnapshotSet() failed: VSS_E_SNAPSHOT_SET_IN_PROGRESS (0x80042316)"},
      {"Wait() failed", 0x80040154, "VSS error: Wait() failed: UNKNOWN (0x80040154)"},
      {"Failed to initialize COM interface", 0, "VSS error: Failed to initialize COM interface: S_OK (0x0)"},
      {"x", 0x80070005, "VSS error: x: E_ACCESSDENIED (0x80070005)"},
      {"x", 0x8004230E, "VSS error: x: VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER (0x8004230e)"},
      {"x", 0x8004230D, "VSS error: x: VSS_E_OBJECT_ALREADY_EXISTS (0x8004230d)"},
      {"x", 0x80042400, "VSS error: x: VSS_E_CLUSTER_ERROR (0x80042400)"},
      {"x", 0x8004232A, "VSS error: x: VSS_E_UNSELECTED_VOLUME (0x8004232a)"},
      {"x", 0x80042409, "VSS error: x: VSS_E_WRITER_STATUS_NOT_AVAILABLE (0x80042409)"},
      {"x", 0x80042305, "VSS error: x: UNKNOWN (0x80042305)"},
  };
  for (const auto& c : cases) EXPECT_EQ(vssError(c.text, c.code).message(), c.want);
  EXPECT_EQ(vssTextError("async operation pending").message(), "VSS error: async operation pending");
}

TEST(VssErrorTest, TheCodeIsFoundThroughAnyWrapping) {
  // Two layers of wrapping sit above the coded error, so a search that stopped at the outermost
  // error or its direct cause would miss it.
  Error e = vssError("DoSnapshotSet() failed", VSS_E_INSUFFICIENT_STORAGE);
  Error wrapped = Error::Wrap("snapshot failed", Error::Wrap("inner", e));
  EXPECT_TRUE(HasHRESULT(wrapped, VSS_E_INSUFFICIENT_STORAGE));
  EXPECT_FALSE(HasHRESULT(wrapped, VSS_E_SNAPSHOT_SET_IN_PROGRESS));
  // A system error that merely shares the number is no result code.
  EXPECT_FALSE(
      HasHRESULT(Error::System(static_cast<int>(VSS_E_INSUFFICIENT_STORAGE), "disk full"), VSS_E_INSUFFICIENT_STORAGE));
  // S_OK is 0, so an error that carries no result code must not be taken for one whose code is 0.
  EXPECT_FALSE(HasHRESULT(vssTextError("async operation pending"), S_OK));
}

TEST_F(VssTest, CreationCallsTheServiceInOrderAndDeleteGivesEverythingBack) {
  auto s = Create();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->snapshotDeviceObject, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");
  // Each asynchronous step leaves the same four entries: the call, the query for IVssAsync, Wait,
  // then QueryStatus, because a finished wait does not tell how the operation ended. The checks up
  // to IsVolumeSupported come before StartSnapshotSet, so a failure there leaves no set behind.
  const std::vector<std::string> want = {
      std::string("FindVssProc(") + kFactory + ")",
      "CoInitializeEx",
      "CoInitializeSecurity",
      "CreateVssBackupComponents",
      "QueryInterface(IVssBackupComponents)",
      "InitializeForBackup",
      "SetContext",
      "SetBackupState",
      "GatherWriterMetadata",
      "QueryInterface(IVssAsync)",
      "GatherWriterMetadata.Wait",
      "GatherWriterMetadata.QueryStatus",
      "IsVolumeSupported",
      "StartSnapshotSet",
      "AddToSnapshotSet",
      "PrepareForBackup",
      "QueryInterface(IVssAsync)",
      "PrepareForBackup.Wait",
      "PrepareForBackup.QueryStatus",
      "DoSnapshotSet",
      "QueryInterface(IVssAsync)",
      "DoSnapshotSet.Wait",
      "DoSnapshotSet.QueryStatus",
      "GetSnapshotProperties",
  };
  // Comparing the entire log catches an extra or misplaced call as well as a missing one. Neither
  // AbortBackup nor BackupComplete may appear at this point.
  EXPECT_EQ(sys_->Calls(), want);
  EXPECT_EQ(sys_->Added(), std::vector<std::string>{"C:\\"});
  EXPECT_EQ(sys_->Live(), 1);  // the backup-components object the snapshot holds

  ASSERT_TRUE((*s)->Delete());
  EXPECT_EQ(sys_->Count("BackupComplete"), 1u);
  ExpectAllReleased();
  // Taken after the first Delete, so the equality below proves that the second one makes no call
  // to the service.
  const size_t calls = sys_->Calls().size();
  EXPECT_TRUE((*s)->Delete());  // a second time: nothing left to do
  EXPECT_EQ(sys_->Calls().size(), calls);

  // COM security is set once per process; COM itself may already be up.
  sys_->Queue("CoInitializeEx", {S_FALSE});
  // Runs on the same sys_ as the first creation, so the count of CoInitializeSecurity covers both
  // and must still be 1. S_FALSE is a success code and must not stop the creation.
  auto again = Create();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(sys_->Count("CoInitializeSecurity"), 1u);
  again->reset();  // dropped without Delete: still released
  ExpectAllReleased();
}

TEST_F(VssTest, EveryFailureHasItsTextAbortsOnlyAHalfMadeSetAndReleasesEverything) {
  using Script = std::function<void(ScriptedVss&)>;
  struct Case {
    const char* name;
    Script script;
    std::string want;
    // True from PrepareForBackup on. Failures of StartSnapshotSet and AddToSnapshotSet expect no
    // abort: one is due only once the volume has been added to the set.
    bool aborts;
  };
  // Builds a script that answers one call with code once; later calls of that name succeed as
  // usual. A step's plain name fails its start, .Wait and .QueryStatus fail those calls, and
  // .status sets the outcome that a successful QueryStatus reports. Both values are captured by
  // copy because the script runs after q has returned.
  auto q = [](const char* call, HRESULT code) -> Script { return [=](ScriptedVss& s) { s.Queue(call, {code}); }; };
  // Rows follow the order of the calls. E_ACCESSDENIED gets the text about privileges only from
  // the factory; from CoInitializeSecurity it reads as an ordinary failure. A call that reports
  // success but hands out no object is an error too, which is why one text ends in S_OK. The
  // single answer queued for IVssAsync is used up by GatherWriterMetadata, the first step to ask
  // for it, so that row expects no abort.
  const std::vector<Case> cases = {
      {"factory export missing", [](ScriptedVss& s) { s.MissingProc(kFactory); },
       "The specified procedure could not be found.", false},
      {"COM start", q("CoInitializeEx", E_OUTOFMEMORY),
       "VSS error: CoInitializeEx() failed: E_OUTOFMEMORY (0x8007000e)", false},
      {"COM security", q("CoInitializeSecurity", E_ACCESSDENIED),
       "VSS error: Failed to initialize security for VSS request: E_ACCESSDENIED (0x80070005)", false},
      {"no backup rights", q("CreateVssBackupComponents", E_ACCESSDENIED),
       "VSS error: The caller does not have sufficient backup privileges or is not an administrator: "
       "E_ACCESSDENIED (0x80070005)",
       false},
      {"factory fails", q("CreateVssBackupComponents", E_OUTOFMEMORY),
       "VSS error: Failed to create VSS instance: E_OUTOFMEMORY (0x8007000e)", false},
      {"factory gives nothing", [](ScriptedVss& s) { s.GiveNoObject("CreateVssBackupComponents"); },
       "VSS error: Failed to initialize COM interface: S_OK (0x0)", false},
      {"no backup interface", q("QueryInterface(IVssBackupComponents)", E_NOINTERFACE),
       "VSS error: QueryInterface failed: UNKNOWN (0x80004002)", false},
      {"initialize", q("InitializeForBackup", VSS_E_BAD_STATE),
       "VSS error: InitializeForBackup() failed: VSS_E_BAD_STATE (0x80042301)", false},
      {"context", q("SetContext", 0x8004231B), "VSS error: SetContext() failed: VSS_E_UNSUPPORTED_CONTEXT (0x8004231b)",
       false},
      {"backup state", q("SetBackupState", VSS_E_BAD_STATE),
       "VSS error: SetBackupState() failed: VSS_E_BAD_STATE (0x80042301)", false},
      {"writer metadata", q("GatherWriterMetadata", 0x80042318),
       "VSS error: GatherWriterMetadata() failed: VSS_E_WRITER_INFRASTRUCTURE (0x80042318)", false},
      {"writer metadata without object", [](ScriptedVss& s) { s.GiveNoObject("GatherWriterMetadata"); },
       "VSS error: GatherWriterMetadata() returned nil", false},
      {"no async interface", q("QueryInterface(IVssAsync)", E_NOINTERFACE),
       "VSS error: QueryInterface failed: UNKNOWN (0x80004002)", false},
      {"wait", q("GatherWriterMetadata.Wait", E_INVALIDARG), "VSS error: Wait() failed: E_INVALIDARG (0x80070057)",
       false},
      {"status query", q("GatherWriterMetadata.QueryStatus", E_INVALIDARG),
       "VSS error: QueryStatus() failed: E_INVALIDARG (0x80070057)", false},
      {"writers too slow", [](ScriptedVss& s) { s.Delay("GatherWriterMetadata", 11min); },
       "VSS error: async operation pending", false},
      {"cancelled", q("GatherWriterMetadata.status", VSS_S_ASYNC_CANCELLED), "VSS error: async operation cancelled",
       false},
      {"writer fails", q("GatherWriterMetadata.status", 0x80042319),
       "VSS error: async operation failed: VSS_E_WRITER_NOT_RESPONDING (0x80042319)", false},
      {"support query", q("IsVolumeSupported", VSS_E_OBJECT_NOT_FOUND),
       "VSS error: IsVolumeSupported() failed: VSS_E_OBJECT_NOT_FOUND (0x80042308)", false},
      {"not supported", [](ScriptedVss& s) { s.SetSupported([](const std::string&) { return false; }); },
       "VSS error: Snapshots are not supported for volume C:\\", false},
      {"start set", q("StartSnapshotSet", VSS_E_BAD_STATE),
       "VSS error: StartSnapshotSet() failed: VSS_E_BAD_STATE (0x80042301)", false},
      {"add volume", q("AddToSnapshotSet", VSS_E_VOLUME_NOT_SUPPORTED),
       "VSS error: AddToSnapshotSet() failed: VSS_E_VOLUME_NOT_SUPPORTED (0x8004230c)", false},
      {"prepare", q("PrepareForBackup", VSS_E_BAD_STATE),
       "VSS error: PrepareForBackup() failed: VSS_E_BAD_STATE (0x80042301)", true},
      {"prepare ends badly", q("PrepareForBackup.status", 0x80042319),
       "VSS error: async operation failed: VSS_E_WRITER_NOT_RESPONDING (0x80042319)", true},
      {"commit", q("DoSnapshotSet", 0x80042306), "VSS error: DoSnapshotSet() failed: VSS_E_PROVIDER_VETO (0x80042306)",
       true},
      {"commit runs out of room", q("DoSnapshotSet.status", VSS_E_INSUFFICIENT_STORAGE),
       "VSS error: async operation failed: VSS_E_INSUFFICIENT_STORAGE (0x8004231f)", true},
      {"commit too slow", [](ScriptedVss& s) { s.Delay("DoSnapshotSet", 11min); }, "VSS error: async operation pending",
       true},
      {"properties", q("GetSnapshotProperties", VSS_E_OBJECT_NOT_FOUND),
       "VSS error: GetSnapshotProperties() failed: VSS_E_OBJECT_NOT_FOUND (0x80042308)", true},
      {"abort fails too",
       [](ScriptedVss& s) {
         // The error that stopped the creation must survive a failing AbortBackup: the second
         // code, VSS_E_BAD_STATE, may neither replace it nor show up in the text.
         s.Queue("DoSnapshotSet", {0x80042306});
         s.Queue("AbortBackup", {VSS_E_BAD_STATE});
       },
       "VSS error: DoSnapshotSet() failed: VSS_E_PROVIDER_VETO (0x80042306)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service per row keeps the exact counts below meaningful; with a shared one,
    // AbortBackup would add up from row to row.
    sys_ = std::make_shared<ScriptedVss>();
    SetVssSystem(sys_);
    c.script(*sys_);
    auto s = Create();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_EQ(sys_->Count("AbortBackup"), c.aborts ? 1u : 0u);
    // Completion belongs to Delete on a finished snapshot, so a failed creation must not report
    // the backup as complete.
    EXPECT_EQ(sys_->Count("BackupComplete"), 0u);
    ExpectAllReleased();
  }
}

TEST_F(VssTest, AnOperationStillRunningWhenTheWaitEndsIsCancelled) {
  // The operation needs 11 minutes and the wait gets at most 10, so it is still pending when its
  // status is queried.
  sys_->Delay("DoSnapshotSet", 11min);
  ASSERT_FALSE(Create());
  EXPECT_EQ(sys_->Count("DoSnapshotSet.Cancel"), 1u);
  // A failed wait and a failed status query cancel too; a finished one not.
  for (const char* call : {"GatherWriterMetadata.Wait", "GatherWriterMetadata.QueryStatus"}) {
    sys_ = std::make_shared<ScriptedVss>();
    SetVssSystem(sys_);
    sys_->Queue(call, {E_INVALIDARG});
    ASSERT_FALSE(Create());
    // When the wait or the query itself fails, creation can't know whether the operation has
    // ended, so it has to cancel.
    EXPECT_EQ(sys_->Count("GatherWriterMetadata.Cancel"), 1u) << call;
  }
  sys_ = std::make_shared<ScriptedVss>();
  SetVssSystem(sys_);
  // Here both calls succeed and the reported outcome is itself an end state, so nothing is left to
  // cancel.
  sys_->Queue("GatherWriterMetadata.status", {VSS_S_ASYNC_CANCELLED});
  ASSERT_FALSE(Create());
  EXPECT_EQ(sys_->Count("GatherWriterMetadata.Cancel"), 0u);
}

TEST_F(VssTest, AStartedSetElsewhereIsRetriedEveryFiveSecondsWhileTheDeadlineAllows) {
  struct Case {
    // May exceed what is used: of 9 queued answers five are consumed, one for each call made.
    int busy;  // answers of "in progress" before S_OK
    std::vector<std::chrono::seconds> calls;
    std::string want;  // "" for success
  };
  // An "in progress" answer at 15 s, 3 s past the deadline, is still followed by one more try; the
  // one at 20 s is not. With 2 busy answers the set starts at 10 s, and 12 - 10 = 2 s remain for
  // the later steps. With 3 it starts at 15 s, when no time is left for PrepareForBackup.
  const std::vector<Case> cases = {
      // Deadline 12 s after the first call: retries at 5, 10, 15 and 20 s,
      // the last one's answer ends it.
      {9, {0s, 5s, 10s, 15s, 20s}, "VSS error: StartSnapshotSet() failed: VSS_E_SNAPSHOT_SET_IN_PROGRESS (0x80042316)"},
      {2, {0s, 5s, 10s}, ""},
      // Free only after the deadline: nothing more is waited for (no wait
      // with a time below zero), and the half-made set is given up.
      {3, {0s, 5s, 10s, 15s}, "VSS error: PrepareForBackup() deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.busy);
    sys_ = std::make_shared<ScriptedVss>();
    SetVssSystem(sys_);
    // Queues one busy answer per expected refusal; when they run out, StartSnapshotSet succeeds on
    // the next call.
    sys_->Queue("StartSnapshotSet", std::vector<HRESULT>(static_cast<size_t>(c.busy), VSS_E_SNAPSHOT_SET_IN_PROGRESS));
    auto s = Create(12s);
    std::vector<std::chrono::steady_clock::duration> want(c.calls.begin(), c.calls.end());
    // Exact times can be compared because they come from the test clock, which moves only as the
    // script and the retries move it.
    EXPECT_EQ(sys_->Times("StartSnapshotSet"), want);
    if (c.want.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ((*s)->timeout, 2s);
      // Waits are handed over in milliseconds, so the 2 s left become 2000.
      EXPECT_EQ(sys_->Waits("PrepareForBackup"), std::vector<uint32_t>{2000});
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want);
      EXPECT_TRUE(sys_->Waits("PrepareForBackup").empty());
    }
    // Has to come before the check, since a snapshot still held in s would keep one object live.
    // For the failed rows it changes nothing.
    s = Fail(Error::New(""));  // drops a made snapshot
    ExpectAllReleased();
  }
}

TEST_F(VssTest, TheTimeLeftAtTheEndOfCreationBoundsTheCompletion) {
  // Creation took one of its ten minutes: completion gets nine.
  sys_->Delay("DoSnapshotSet", 1min);
  auto s = Create();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->timeout, 9min);
  // The delay passes during the wait itself and the steps before it take no test time, so this
  // wait is still offered the full ten minutes: 10 * 60 * 1000 = 600000 ms.
  EXPECT_EQ(sys_->Waits("DoSnapshotSet"), std::vector<uint32_t>{600000});
  ASSERT_TRUE((*s)->Delete());
  // Nine minutes in milliseconds: Delete waits with the time stored in the snapshot and does not
  // start a new ten-minute deadline.
  EXPECT_EQ(sys_->Waits("BackupComplete"), std::vector<uint32_t>{540000});
  ExpectAllReleased();

  // A creation that ended past its deadline leaves no time (never less):
  // completion is not waited for, yet the release still ends the copy.
  sys_ = std::make_shared<ScriptedVss>();
  SetVssSystem(sys_);
  // This is the last call of a creation and has no wait that could time out, so being late does
  // not make it fail. What is left would be 10 - 11 = -1 minute, which is held at zero.
  sys_->Delay("GetSnapshotProperties", 11min);
  s = Create();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->timeout, std::chrono::steady_clock::duration::zero());
  auto st = (*s)->Delete();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "VSS error: BackupComplete() deadline exceeded");
  // With no time left, not even a wait of 0 ms is made.
  EXPECT_TRUE(sys_->Waits("BackupComplete").empty());
  ExpectAllReleased();

  // The longest wait the service takes is 2147483647 ms.
  sys_ = std::make_shared<ScriptedVss>();
  SetVssSystem(sys_);
  // 30 days are 2592000000 ms. That still fits into uint32_t but exceeds the largest signed 32-bit
  // value, so the wait is cut down to the latter.
  s = Create(std::chrono::hours(24 * 30));
  ASSERT_TRUE(s);
  EXPECT_EQ(sys_->Waits("GatherWriterMetadata"), std::vector<uint32_t>{2147483647u});
}

TEST_F(VssTest, DeleteReleasesTheCopyWhateverFailsAndReturnsTheFirstError) {
  struct Case {
    const char* name;
    std::function<void(ScriptedVss&)> script;
    std::string want;
    // Property records still out after Delete; only the rows without the free function leave some.
    int recordsLeft;
  };
  const std::vector<Case> cases = {
      {"free function missing", [](ScriptedVss& s) { s.MissingProc("VssFreeSnapshotProperties"); },
       "The specified procedure could not be found.", 2},
      {"completion fails", [](ScriptedVss& s) { s.Queue("BackupComplete", {VSS_E_BAD_STATE}); },
       "VSS error: BackupComplete() failed: VSS_E_BAD_STATE (0x80042301)", 0},
      {"both",
       [](ScriptedVss& s) {
         // Two failures in one Delete: the missing free function is met first, so its error is
         // returned and the bad outcome of the completion is dropped.
         s.MissingProc("VssFreeSnapshotProperties");
         s.Queue("BackupComplete.status", {VSS_E_UNEXPECTED});
       },
       "The specified procedure could not be found.", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys_ = std::make_shared<ScriptedVss>();
    SetVssSystem(sys_);
    auto s = Create();
    ASSERT_TRUE(s);
    // Runs only after Create, so that the creation succeeds and the failure hits Delete alone.
    c.script(*sys_);
    auto st = (*s)->Delete();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // Delete may not stop at its first error: the backup must still be completed and the object
    // released, even when the record could not be freed.
    EXPECT_EQ(sys_->Count("BackupComplete"), 1u);
    EXPECT_EQ(sys_->Live(), 0);
    // Without the service's free function its records can't go back.
    EXPECT_EQ(sys_->RecordsLive(), c.recordsLeft);
  }
}

TEST_F(VssTest, ProvidersResolveByNameOrGUIDAndOnlyUnknownNamesAskTheCoordinator) {
  const Guid acme = *Guid::Parse("{11111111-2222-3333-4444-555555555555}");
  const Guid other = *Guid::Parse("{66666666-7777-8888-9999-000000000000}");
  struct Case {
    std::string name;
    std::optional<Guid> want;  // nullopt: the "invalid" error
    bool asksCoordinator;
  };
  // Names match without regard to case, so "acme backup provider" finds "Acme Backup Provider". A
  // GUID goes to the coordinator as well, because it is accepted only if a registered provider has
  // it; a well-formed but unregistered one gets the same "invalid" error as an unknown name.
  const std::vector<Case> cases = {
      {"", Guid{}, false},
      {"ms", kMicrosoftSoftwareProvider, false},
      {"MS", kMicrosoftSoftwareProvider, false},
      {"acme backup provider", acme, true},
      {"{66666666-7777-8888-9999-000000000000}", other, true},
      // A GUID matches by GUID only, never by a provider's name.
      {"{12345678-0000-0000-0000-000000000000}", std::nullopt, true},
      {"Nobody's Provider", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys_ = std::make_shared<ScriptedVss>();
    // The first provider bears a GUID as its name but has a different id. Asking for that GUID
    // must fail, although a comparison by name would find it.
    sys_->SetProviders(
        {{"{12345678-0000-0000-0000-000000000000}", other}, {"Acme Backup Provider", acme}, {"Other", other}});
    // The service is passed as an argument here, so this sys_ needs no SetVssSystem.
    auto id = getProviderID(*sys_, c.name);
    if (c.want) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(*id, *c.want);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), "invalid VSS provider \"" + c.name + "\"");
    }
    EXPECT_EQ(sys_->Count("CoCreateInstance"), c.asksCoordinator ? 1u : 0u);
    ExpectAllReleased();
  }

  struct Failing {
    const char* call;
    HRESULT code;
    std::string want;
  };
  // A lookup that breaks must come back under the text of the failing call and not as an invalid
  // provider name, which would blame the user's input. No providers are set, since none of these
  // lookups gets as far as a match.
  for (const auto& f : std::vector<Failing>{
           {"QueryProviders", E_ACCESSDENIED, "VSS error: QueryProviders() failed: E_ACCESSDENIED (0x80070005)"},
           {"Next", VSS_E_UNEXPECTED, "VSS error: Next() failed: VSS_E_UNEXPECTED (0x80042302)"},
           {"QueryInterface(IVssAdmin)", E_NOINTERFACE, "VSS error: QueryInterface failed: UNKNOWN (0x80004002)"},
       }) {
    SCOPED_TRACE(f.call);
    sys_ = std::make_shared<ScriptedVss>();
    sys_->Queue(f.call, {f.code});
    auto id = getProviderID(*sys_, "Acme");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), f.want);
    ExpectAllReleased();
  }
}

TEST_F(VssTest, MountPointsJoinTheSetOnlyWithAFilter) {
  // Names are given relative to the volume. The client joins them to it and lowers the case, so
  // the filter, the support check and the keys of mountPointInfo see c:\mnt\data\.
  sys_->SetMountPoints({"Mnt\\Data\\", "Mnt\\Old\\", "Scratch\\"});
  sys_->SetSupported([](const std::string& v) { return v != "c:\\mnt\\old\\"; });
  // Without a filter nobody looks for them.
  auto plain = Create();
  ASSERT_TRUE(plain);
  EXPECT_EQ(sys_->Count("FindFirstVolumeMountPoint"), 0u);
  plain->reset();

  sys_ = std::make_shared<ScriptedVss>();
  SetVssSystem(sys_);
  sys_->SetMountPoints({"Mnt\\Data\\", "Mnt\\Old\\", "Scratch\\"});
  sys_->SetSupported([](const std::string& v) { return v != "c:\\mnt\\old\\"; });
  std::vector<std::string> told;
  auto s = Create(
      10min, [](const std::string& mp) { return mp != "c:\\scratch\\"; },
      [&](const std::string& mp, const Error& e) { told.push_back(mp + " | " + e.message()); });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(sys_->Added(), (std::vector<std::string>{"C:\\", "c:\\mnt\\data\\"}));
  auto& info = (*s)->mountPointInfo;
  // Mount points left out of the set stay in the map, marked as not snapshotted.
  ASSERT_EQ(info.size(), 3u);
  EXPECT_TRUE(info.at("c:\\mnt\\data\\").isSnapshotted);
  EXPECT_EQ(info.at("c:\\mnt\\data\\").snapshotDeviceObject, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2");
  EXPECT_FALSE(info.at("c:\\mnt\\old\\").isSnapshotted);
  EXPECT_FALSE(info.at("c:\\scratch\\").isSnapshotted);
  // Being filtered out or unsupported is no error. The list must also be empty here because the
  // next scenario reuses it and compares its whole content.
  EXPECT_TRUE(told.empty());
  ASSERT_TRUE((*s)->Delete());
  ExpectAllReleased();

  // A mount point whose properties can't be read is reported and dropped.
  sys_ = std::make_shared<ScriptedVss>();
  SetVssSystem(sys_);
  sys_->SetMountPoints({"Mnt\\Data\\"});
  sys_->Queue("GetSnapshotProperties", {S_OK, VSS_E_OBJECT_NOT_FOUND});
  s = Create(
      10min, [](const std::string&) { return true; },
      [&](const std::string& mp, const Error& e) { told.push_back(mp + " | " + e.message()); });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(told, std::vector<std::string>{
                      "c:\\mnt\\data\\ | VSS error: GetSnapshotProperties() for mount point c:\\mnt\\data\\ returned "
                      "error: VSS error: GetSnapshotProperties() failed: VSS_E_OBJECT_NOT_FOUND (0x80042308)"});
  // "Dropped" means the flag is cleared: the entry itself remains, so at() still finds it.
  EXPECT_FALSE((*s)->mountPointInfo.at("c:\\mnt\\data\\").isSnapshotted);
  ASSERT_TRUE((*s)->Delete());
  ExpectAllReleased();

  // A search that breaks off ends the creation; its handle is closed.
  sys_ = std::make_shared<ScriptedVss>();
  SetVssSystem(sys_);
  sys_->SetMountPoints({"Mnt\\Data\\", "Scratch\\"});
  // The first search call succeeds, so a handle is open when the next one fails with 5, the system
  // code for "Access is denied.", and it must be closed on this path too.
  sys_->Queue("FindNextVolumeMountPoint", {5});
  s = Create(10min, [](const std::string&) { return true; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "VSS error: failed to enumerate mount points for volume C:\\: FindNextVolumeMountPoint() failed: Access is "
            "denied.");
  EXPECT_EQ(sys_->Count("FindVolumeMountPointClose"), 1u);
  ExpectAllReleased();

  // No first mount point, or a first lookup that fails: none, no error.
  for (uint32_t first : {kErrorNoMoreFiles, 3u}) {
    sys_ = std::make_shared<ScriptedVss>();
    SetVssSystem(sys_);
    // Unlike a failure in the middle of a search, any of these codes on the first call lets the
    // creation go on with the volume alone.
    sys_->Queue("FindFirstVolumeMountPoint", {first});
    s = Create(10min, [](const std::string&) { return true; });
    ASSERT_TRUE(s) << first;
    EXPECT_TRUE((*s)->mountPointInfo.empty());
    EXPECT_EQ(sys_->Added(), std::vector<std::string>{"C:\\"});
  }
}

}  // namespace
}  // namespace vw::platform::vss
