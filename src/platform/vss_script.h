// A scriptable shadow-copy service for tests.
//
// Every call of the mirror (vss_api.h) is recorded by name and answers the
// next result code queued for that name, S_OK when none is left. Names are
// the methods' own ("StartSnapshotSet", "CoInitializeSecurity",
// "FindNextVolumeMountPoint"...), "QueryInterface(IVssBackupComponents)",
// "QueryInterface(IVssAsync)" and "QueryInterface(IVssAdmin)", and for each
// asynchronous operation (named by its method) "<Op>.Wait", "<Op>.QueryStatus",
// "<Op>.Cancel" and "<Op>.status", the final status it reports once done
// (VSS_S_ASYNC_FINISHED unless queued).
//
// Time is a test clock that starts at Start() and moves only when a call
// takes time: a Delay on a call name moves it by that much at each call, a
// Delay on an asynchronous operation is how long it runs (a Wait shorter
// than what is left moves the clock by the wait and finds it pending), and
// the client's own Sleep moves it by the time slept. A Hold on a call name
// blocks the calling thread, in real time, until Open.
//
// It counts every acquired and released object reference, every property
// record and provider string handed out and freed, and every mount-point
// search opened and closed; Live() and the others tell what was not given
// back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/vss_api.h"

namespace vw::platform::vss {

class ScriptedVss final : public VssSystem {
 public:
  struct Provider {
    std::string name;
    Guid id;
  };

  ScriptedVss();
  ~ScriptedVss() override;

  // ---- Script --------------------------------------------------------------
  void Queue(const std::string& call, std::vector<HRESULT> codes);
  void Delay(const std::string& call, Clock::duration d);
  void Hold(const std::string& call);
  void Open(const std::string& call);
  // The call answers S_OK without an object ("CreateVssBackupComponents" or
  // an asynchronous method).
  void GiveNoObject(const std::string& call);
  // FindVssProc(name) fails as a missing export does.
  void MissingProc(const std::string& name);
  // IsVolumeSupported's answer for a volume (default: every volume).
  void SetSupported(std::function<bool(const std::string& volume)> fn);
  // The coordinator's providers (default: the Microsoft software provider).
  void SetProviders(std::vector<Provider> providers);
  // Mount folders of every volume, relative, each ending in "\".
  void SetMountPoints(std::vector<std::string> names);

  // ---- Observations ----------------------------------------------------------
  Clock::time_point Start() const { return start_; }
  std::vector<std::string> Calls() const;
  size_t Count(const std::string& call) const;
  // When each call of that name came, from Start().
  std::vector<Clock::duration> Times(const std::string& call) const;
  // The milliseconds given to each Wait of an operation.
  std::vector<uint32_t> Waits(const std::string& op) const;
  // Volumes given to AddToSnapshotSet, in order.
  std::vector<std::string> Added() const;
  int Acquired() const;
  int Released() const;
  int Live() const { return Acquired() - Released(); }
  // Property records and provider strings handed out and not yet freed.
  int RecordsLive() const;
  int SearchesOpen() const;

  // ---- VssSystem -------------------------------------------------------------
  Status FindVssProc(const std::string& name) override;
  HRESULT CreateVssBackupComponents(IUnknown** out) override;
  void VssFreeSnapshotProperties(VssSnapshotProp* prop) override;
  HRESULT CoInitializeEx(uint32_t coinit) override;
  HRESULT CoInitializeSecurity(uint32_t authnLevel, uint32_t impLevel, uint32_t capabilities) override;
  HRESULT CoCreateInstance(const Guid& clsid, const Guid& iid, IUnknown** out) override;
  void CoTaskMemFree(void* p) override;
  uint32_t FindFirstVolumeMountPoint(const std::string& root, MountPointSearch** search, std::string* name) override;
  uint32_t FindNextVolumeMountPoint(MountPointSearch* search, std::string* name) override;
  void FindVolumeMountPointClose(MountPointSearch* search) override;
  Clock::time_point Now() override;
  void Sleep(Clock::duration d) override;

  // The shared state of the script and its objects (vss_script.cpp).
  struct State;

 private:
  const Clock::time_point start_;
  std::shared_ptr<State> st_;
};

}  // namespace vw::platform::vss
