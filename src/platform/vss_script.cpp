/*
 * Plays the shadow-copy service from a script, on a clock of its own and without touching a
 * volume. Calls of the client go through State::call, which logs the name and time, blocks while
 * the name is held, moves the clock on by the delay set and answers the next queued code, or S_OK.
 * The objects handed out share one State, so references, strings and searches are counted in one
 * place, even after ScriptedVss is gone. A test sets the script up first, runs the client and then
 * reads the records.
 */
#include "platform/vss_script.h"

#include <deque>

namespace vw::platform::vss {

using Clock = VssSystem::Clock;

struct ScriptedVss::State {
  explicit State(Clock::time_point t) : now(t), start(t) {}

  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  Clock::time_point now;
  // Never moves; logged times are offsets from it.
  const Clock::time_point start;
  // Codes by call name, used up in order. Names may carry a suffix, as in "DoSnapshotSet.Wait",
  // and "<operation>.status" holds what QueryStatus reports at the end.
  std::map<std::string, std::deque<HRESULT>> queues;
  // Under a plain name, the time the call itself takes; under "<operation>.run", how long the
  // asynchronous operation lasts.
  std::map<std::string, Clock::duration> delays;
  std::set<std::string> held;
  // Names of calls that report their code but hand out no object, even on S_OK.
  std::set<std::string> noObject;
  std::set<std::string> missingProcs;
  std::function<bool(const std::string&)> supported;
  std::vector<Provider> providers{{"Microsoft Software Shadow Copy provider 1.0", kMicrosoftSoftwareProvider}};
  std::vector<std::string> mountPoints;

  std::vector<std::pair<std::string, Clock::duration>> calls;
  std::map<std::string, std::vector<uint32_t>> waits;
  std::vector<std::string> added;
  // Creating an object counts as acquiring it, so the two numbers are equal once the client has
  // released everything.
  int acquired = 0;
  int released = 0;
  std::set<char*> strings;  // handed out, not yet freed
  int searches = 0;

  // Records a call, lets it take its time and answers its code.
  HRESULT call(const std::string& name) {
    std::unique_lock<std::mutex> lk(mu);
    calls.emplace_back(name, now - start);
    // The call is already logged here, so a test can see that the client has arrived. Waiting
    // gives up mu, which Open needs to let it go on.
    cv.wait(lk, [&] { return !held.count(name); });
    if (auto d = delays.find(name); d != delays.end()) now += d->second;
    return takeLocked(name, S_OK);
  }
  // The caller must hold mu. With two codes queued the first two calls get them in order, and the
  // third gets the fallback.
  HRESULT takeLocked(const std::string& name, HRESULT fallback) {
    auto q = queues.find(name);
    if (q == queues.end() || q->second.empty()) return fallback;
    HRESULT hr = q->second.front();
    q->second.pop_front();
    return hr;
  }
  // Records each string handed out, so that RecordsLive shows what the client has yet to free.
  char* give(const std::string& s) {
    char* p = AllocString(s);
    std::lock_guard<std::mutex> lk(mu);
    strings.insert(p);
    return p;
  }
  void take(char* p) {
    if (!p) return;
    std::lock_guard<std::mutex> lk(mu);
    // Frees only what give handed out and is still listed; an unknown pointer, or one freed
    // before, is ignored.
    if (strings.erase(p)) FreeString(p);
  }
};

namespace {

using State = ScriptedVss::State;

template <typename Interface>
class Obj : public Interface {
 public:
  // Matches refs_ starting at 1: the creator holds the first reference, and it is counted.
  explicit Obj(std::shared_ptr<State> st) : st_(std::move(st)) {
    std::lock_guard<std::mutex> lk(st_->mu);
    ++st_->acquired;
  }
  uint32_t AddRef() override {
    std::lock_guard<std::mutex> lk(st_->mu);
    ++st_->acquired;
    return ++refs_;
  }
  uint32_t Release() override {
    uint32_t n;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      ++st_->released;
      n = --refs_;
    }
    // Done after mu is unlocked: deleting drops st_, which may be the last owner of the State and
    // thus of the mutex.
    if (n == 0) delete this;
    return n;
  }

 protected:
  ~Obj() override = default;
  // Answers itself for its own interface (and for IUnknown), after the
  // script's code for "QueryInterface(<name>)".
  HRESULT queryAs(const Guid& iid, const Guid& own, const char* name, IUnknown** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    // Asking for a foreign interface is answered before call, so it is neither logged nor does it
    // use up a queued code.
    if (!(iid == own) && !iid.IsNull()) return E_NOINTERFACE;
    HRESULT hr = st_->call(std::string("QueryInterface(") + name + ")");
    if (hr != S_OK) return hr;
    AddRef();
    *out = this;
    return S_OK;
  }
  std::shared_ptr<State> st_;

 private:
  uint32_t refs_ = 1;  // under st_->mu
};

class Async final : public Obj<IVssAsync> {
 public:
  // The end is fixed at creation: the current time plus the "<operation>.run" delay. Without such
  // a delay the operation has ended at once.
  Async(std::shared_ptr<State> st, std::string op) : Obj(std::move(st)), op_(std::move(op)) {
    std::lock_guard<std::mutex> lk(st_->mu);
    auto d = st_->delays.find(op_ + ".run");
    endsAt_ = st_->now + (d == st_->delays.end() ? Clock::duration::zero() : d->second);
  }
  HRESULT QueryInterface(const Guid& iid, IUnknown** out) override {
    return queryAs(iid, IID_IVssAsync, "IVssAsync", out);
  }
  HRESULT Cancel() override {
    // Shows in QueryStatus only while the operation still runs; one past its end reports its
    // scripted status.
    cancelled_ = true;
    return st_->call(op_ + ".Cancel");
  }
  HRESULT Wait(uint32_t ms) override {
    HRESULT hr = st_->call(op_ + ".Wait");
    std::lock_guard<std::mutex> lk(st_->mu);
    // Logged even when the scripted code makes Wait fail.
    st_->waits[op_].push_back(ms);
    if (hr != S_OK) return hr;
    auto wait = std::chrono::milliseconds(ms);
    // Moves the clock, not the thread. With the end 10 seconds away, Wait(4000) advances 4 seconds
    // and then Wait(8000) only the remaining 6, as a real wait returns when the operation ends.
    if (endsAt_ - st_->now <= wait) {
      if (endsAt_ > st_->now) st_->now = endsAt_;
    } else {
      st_->now += wait;
    }
    return S_OK;
  }
  HRESULT QueryStatus(HRESULT* status) override {
    HRESULT hr = st_->call(op_ + ".QueryStatus");
    if (hr != S_OK) return hr;
    std::lock_guard<std::mutex> lk(st_->mu);
    // Each query after the end takes one code from the "<operation>.status" queue, and
    // VSS_S_ASYNC_FINISHED once that is empty.
    if (st_->now < endsAt_) {
      *status = cancelled_ ? VSS_S_ASYNC_CANCELLED : VSS_S_ASYNC_PENDING;
    } else {
      *status = st_->takeLocked(op_ + ".status", VSS_S_ASYNC_FINISHED);
    }
    return S_OK;
  }

 private:
  const std::string op_;
  Clock::time_point endsAt_;
  bool cancelled_ = false;
};

class Components final : public Obj<IVssBackupComponents> {
 public:
  using Obj::Obj;
  HRESULT QueryInterface(const Guid& iid, IUnknown** out) override {
    return queryAs(iid, IID_IVssBackupComponents, "IVssBackupComponents", out);
  }
  HRESULT InitializeForBackup(const char*) override { return st_->call("InitializeForBackup"); }
  HRESULT SetContext(int32_t) override { return st_->call("SetContext"); }
  HRESULT SetBackupState(bool, bool, int32_t, bool) override { return st_->call("SetBackupState"); }
  HRESULT GatherWriterMetadata(IUnknown** a) override { return async("GatherWriterMetadata", a); }
  HRESULT IsVolumeSupported(const Guid&, const std::string& volume, bool* supported) override {
    HRESULT hr = st_->call("IsVolumeSupported");
    // Copied out and called without mu, so that the test's function may itself use ScriptedVss.
    // With no function set, every volume is supported.
    std::function<bool(const std::string&)> fn;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      fn = st_->supported;
    }
    *supported = hr == S_OK && (!fn || fn(volume));
    return hr;
  }
  HRESULT StartSnapshotSet(Guid* setID) override {
    HRESULT hr = st_->call("StartSnapshotSet");
    if (hr == S_OK) *setID = Guid::Unique();
    return hr;
  }
  HRESULT AddToSnapshotSet(const std::string& volume, const Guid&, Guid* id) override {
    HRESULT hr = st_->call("AddToSnapshotSet");
    if (hr != S_OK) return hr;
    *id = Guid::Unique();
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->added.push_back(volume);
    // Numbers the volume by its place among all those added to the State, counting from 1. The
    // second volume added gets 2, so GetSnapshotProperties names HarddiskVolumeShadowCopy2.
    ids_[*id] = st_->added.size();
    return S_OK;
  }
  HRESULT PrepareForBackup(IUnknown** a) override { return async("PrepareForBackup", a); }
  HRESULT DoSnapshotSet(IUnknown** a) override { return async("DoSnapshotSet", a); }
  HRESULT GetSnapshotProperties(const Guid& id, VssSnapshotProp* prop) override {
    HRESULT hr = st_->call("GetSnapshotProperties");
    if (hr != S_OK) return hr;
    // Only ids given out by this very object are known to it.
    auto it = ids_.find(id);
    if (it == ids_.end()) return VSS_E_OBJECT_NOT_FOUND;
    *prop = VssSnapshotProp{};
    prop->snapshotID = id;
    prop->snapshotDeviceObject =
        st_->give("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_string(it->second));
    prop->originatingMachine = st_->give("OFFICE-PC");
    return S_OK;
  }
  HRESULT BackupComplete(IUnknown** a) override { return async("BackupComplete", a); }
  HRESULT AbortBackup() override { return st_->call("AbortBackup"); }

 private:
  // Shared by the asynchronous steps: logs the call, then hands out an Async, unless the code is
  // not S_OK or GiveNoObject names the step. In those cases the caller gets the code and a null
  // pointer.
  HRESULT async(const std::string& op, IUnknown** out) {
    HRESULT hr = st_->call(op);
    *out = nullptr;
    bool none;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      none = st_->noObject.count(op) > 0;
    }
    if (hr != S_OK || none) return hr;
    *out = new Async(st_, op);
    return S_OK;
  }
  std::map<Guid, size_t> ids_;
};

class ProviderEnum final : public Obj<IVssEnumObject> {
 public:
  using Obj::Obj;
  HRESULT QueryInterface(const Guid&, IUnknown** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT Next(uint32_t, VssObjectProp* out, uint32_t* fetched) override {
    *fetched = 0;
    HRESULT hr = st_->call("Next");
    // A queued S_FALSE still delivers a provider and is returned with it; other codes end the call
    // with nothing fetched.
    if (hr != S_OK && hr != S_FALSE) return hr;
    ScriptedVss::Provider p;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      // Gives one provider per call, however many were asked for, and S_FALSE with none once the
      // list is through.
      if (next_ >= st_->providers.size()) return S_FALSE;
      p = st_->providers[next_++];
    }
    out->type = 3;
    out->provider.providerID = p.id;
    out->provider.providerName = st_->give(p.name);
    out->provider.providerVersion = st_->give("1.0");
    *fetched = 1;
    return hr;
  }

 private:
  size_t next_ = 0;
};

class Admin final : public Obj<IVssAdmin> {
 public:
  using Obj::Obj;
  HRESULT QueryInterface(const Guid& iid, IUnknown** out) override {
    return queryAs(iid, IID_IVssAdmin, "IVssAdmin", out);
  }
  HRESULT QueryProviders(IVssEnumObject** out) override {
    *out = nullptr;
    HRESULT hr = st_->call("QueryProviders");
    if (hr != S_OK) return hr;
    *out = new ProviderEnum(st_);
    return S_OK;
  }
};

class Search final : public MountPointSearch {
 public:
  // An index into the State's list, not a copy of it, so a SetMountPoints during a search affects
  // the names that follow.
  size_t next = 0;
};

}  // namespace

ScriptedVss::ScriptedVss()
    : start_(Clock::time_point{} + std::chrono::hours(24)), st_(std::make_shared<State>(start_)) {}

ScriptedVss::~ScriptedVss() {
  // Whatever the client failed to free goes now (its count stays recorded
  // for the test that asked).
  std::lock_guard<std::mutex> lk(st_->mu);
  // Objects the client still holds keep the State alive beyond this, so the list is cleared and a
  // late take of these pointers does nothing.
  for (char* p : st_->strings) FreeString(p);
  st_->strings.clear();
}

// Adds behind the codes already waiting, so several calls for one name build a single sequence.
void ScriptedVss::Queue(const std::string& call, std::vector<HRESULT> codes) {
  std::lock_guard<std::mutex> lk(st_->mu);
  auto& q = st_->queues[call];
  q.insert(q.end(), codes.begin(), codes.end());
}

void ScriptedVss::Delay(const std::string& call, Clock::duration d) {
  static const std::set<std::string> asyncOps = {"GatherWriterMetadata", "PrepareForBackup", "DoSnapshotSet",
                                                 "BackupComplete"};
  std::lock_guard<std::mutex> lk(st_->mu);
  // For the four operations the time goes to the run, not to the call that starts it:
  // Delay("DoSnapshotSet", 30s) is stored as "DoSnapshotSet.run". To slow a single step, name it
  // in full, as in "DoSnapshotSet.Wait". A second Delay replaces the first.
  st_->delays[asyncOps.count(call) ? call + ".run" : call] = d;
}

// Blocks the next call of that name on its own thread, so Open has to come from another one.
void ScriptedVss::Hold(const std::string& call) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->held.insert(call);
}

void ScriptedVss::Open(const std::string& call) {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->held.erase(call);
  }
  // Wakes all waiters, since each waits for its own name; those still held go back to waiting.
  st_->cv.notify_all();
}

void ScriptedVss::GiveNoObject(const std::string& call) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->noObject.insert(call);
}

void ScriptedVss::MissingProc(const std::string& name) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->missingProcs.insert(name);
}

void ScriptedVss::SetSupported(std::function<bool(const std::string&)> fn) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->supported = std::move(fn);
}

void ScriptedVss::SetProviders(std::vector<Provider> providers) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->providers = std::move(providers);
}

void ScriptedVss::SetMountPoints(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->mountPoints = std::move(names);
}

std::vector<std::string> ScriptedVss::Calls() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  std::vector<std::string> out;
  for (const auto& [name, at] : st_->calls) out.push_back(name);
  return out;
}

size_t ScriptedVss::Count(const std::string& call) const {
  std::lock_guard<std::mutex> lk(st_->mu);
  size_t n = 0;
  for (const auto& [name, at] : st_->calls) n += name == call;
  return n;
}

std::vector<Clock::duration> ScriptedVss::Times(const std::string& call) const {
  std::lock_guard<std::mutex> lk(st_->mu);
  std::vector<Clock::duration> out;
  for (const auto& [name, at] : st_->calls)
    if (name == call) out.push_back(at);
  return out;
}

// Takes the bare operation name, "DoSnapshotSet" and not "DoSnapshotSet.Wait", and returns the
// timeouts in milliseconds, empty if it was never waited for.
std::vector<uint32_t> ScriptedVss::Waits(const std::string& op) const {
  std::lock_guard<std::mutex> lk(st_->mu);
  auto it = st_->waits.find(op);
  return it == st_->waits.end() ? std::vector<uint32_t>{} : it->second;
}

std::vector<std::string> ScriptedVss::Added() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->added;
}

int ScriptedVss::Acquired() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->acquired;
}

int ScriptedVss::Released() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->released;
}

// Counts single strings: one record from GetSnapshotProperties adds two, its device object and its
// machine name.
int ScriptedVss::RecordsLive() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return static_cast<int>(st_->strings.size());
}

int ScriptedVss::SearchesOpen() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->searches;
}

Status ScriptedVss::FindVssProc(const std::string& name) {
  (void)st_->call("FindVssProc(" + name + ")");
  std::lock_guard<std::mutex> lk(st_->mu);
  // Only MissingProc makes this fail; the code from call is dropped, so queued codes have no
  // effect on it.
  if (st_->missingProcs.count(name)) return Fail(Error::System(127, "The specified procedure could not be found."));
  return Ok();
}

HRESULT ScriptedVss::CreateVssBackupComponents(IUnknown** out) {
  *out = nullptr;
  HRESULT hr = st_->call("CreateVssBackupComponents");
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (hr != S_OK || st_->noObject.count("CreateVssBackupComponents")) return hr;
  }
  *out = new Components(st_);
  return S_OK;
}

void ScriptedVss::VssFreeSnapshotProperties(VssSnapshotProp* prop) {
  (void)st_->call("VssFreeSnapshotProperties");
  for (char** s : {&prop->snapshotDeviceObject, &prop->originalVolumeName, &prop->originatingMachine,
                   &prop->serviceMachine, &prop->exposedName, &prop->exposedPath}) {
    // Unset fields are null and take passes over them.
    st_->take(*s);
    *s = nullptr;
  }
}

HRESULT ScriptedVss::CoInitializeEx(uint32_t) { return st_->call("CoInitializeEx"); }

HRESULT ScriptedVss::CoInitializeSecurity(uint32_t, uint32_t, uint32_t) { return st_->call("CoInitializeSecurity"); }

HRESULT ScriptedVss::CoCreateInstance(const Guid&, const Guid&, IUnknown** out) {
  *out = nullptr;
  // Both ids are ignored: on S_OK the caller gets an Admin directly, holding its first reference.
  HRESULT hr = st_->call("CoCreateInstance");
  if (hr != S_OK) return hr;
  *out = new Admin(st_);
  return S_OK;
}

void ScriptedVss::CoTaskMemFree(void* p) {
  (void)st_->call("CoTaskMemFree");
  st_->take(static_cast<char*>(p));
}

uint32_t ScriptedVss::FindFirstVolumeMountPoint(const std::string&, MountPointSearch** search, std::string* name) {
  *search = nullptr;
  // The queued code is returned as it stands, so a test queues a system error number here and 0
  // means success.
  uint32_t rc = st_->call("FindFirstVolumeMountPoint");
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> lk(st_->mu);
  if (st_->mountPoints.empty()) return kErrorNoMoreFiles;
  auto* s = new Search;
  *name = st_->mountPoints[s->next++];
  // Counted only once a search is really handed out, so SearchesOpen returns to 0 when the client
  // closes each one.
  ++st_->searches;
  *search = s;
  return 0;
}

uint32_t ScriptedVss::FindNextVolumeMountPoint(MountPointSearch* search, std::string* name) {
  uint32_t rc = st_->call("FindNextVolumeMountPoint");
  if (rc != 0) return rc;
  // Unchecked cast: the search must come from FindFirstVolumeMountPoint of this class.
  auto* s = static_cast<Search*>(search);
  std::lock_guard<std::mutex> lk(st_->mu);
  if (s->next >= st_->mountPoints.size()) return kErrorNoMoreFiles;
  *name = st_->mountPoints[s->next++];
  return 0;
}

void ScriptedVss::FindVolumeMountPointClose(MountPointSearch* search) {
  (void)st_->call("FindVolumeMountPointClose");
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    --st_->searches;
  }
  delete search;
}

Clock::time_point ScriptedVss::Now() {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->now;
}

void ScriptedVss::Sleep(Clock::duration d) {
  (void)st_->call("Sleep");
  std::lock_guard<std::mutex> lk(st_->mu);
  // Returns without real waiting. The duration comes on top of a delay set for "Sleep", and the
  // call is logged with the time before either.
  st_->now += d;
}

}  // namespace vw::platform::vss
