// A small mirror of the Volume Shadow Copy Service's interface, as our
// shadow-copy client (vss.h) calls it.
//
// It keeps the service's own shape: reference-counted interface objects
// whose methods answer raw result codes (HRESULT), out-parameters, records
// whose strings the service allocates and only its own free functions
// release, and the few system calls around it (library export lookup, COM
// start, mount-point search, the clock). Nothing here maps a code to a
// message or decides what a code means: all of that lives in vss.cpp, so the
// client's behaviour is the same whichever implementation answers.
//
// Two implementations stand behind it: the Linux stand-in that the running
// program uses (vss_linux.h: a real point-in-time copy of a drive's folder),
// and a scriptable one for tests (vss_script.h).
//
// Strings are UTF-8 here (the Windows interface speaks UTF-16); a record's
// strings are still allocated by the service and freed only through it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vw::platform::vss {

using HRESULT = uint32_t;

// Result codes the client tells apart (their Windows SDK values).
inline constexpr HRESULT S_OK = 0x0;
inline constexpr HRESULT S_FALSE = 0x1;
inline constexpr HRESULT E_ACCESSDENIED = 0x80070005;
inline constexpr HRESULT E_NOINTERFACE = 0x80004002;
inline constexpr HRESULT E_OUTOFMEMORY = 0x8007000E;
inline constexpr HRESULT E_INVALIDARG = 0x80070057;
inline constexpr HRESULT RPC_E_TOO_LATE = 0x80010119;
inline constexpr HRESULT VSS_S_ASYNC_PENDING = 0x00042309;
inline constexpr HRESULT VSS_S_ASYNC_FINISHED = 0x0004230A;
inline constexpr HRESULT VSS_S_ASYNC_CANCELLED = 0x0004230B;
inline constexpr HRESULT VSS_E_BAD_STATE = 0x80042301;
inline constexpr HRESULT VSS_E_UNEXPECTED = 0x80042302;
inline constexpr HRESULT VSS_E_PROVIDER_NOT_REGISTERED = 0x80042304;
inline constexpr HRESULT VSS_E_OBJECT_NOT_FOUND = 0x80042308;
inline constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED = 0x8004230C;
inline constexpr HRESULT VSS_E_UNEXPECTED_PROVIDER_ERROR = 0x8004230F;
inline constexpr HRESULT VSS_E_SNAPSHOT_SET_IN_PROGRESS = 0x80042316;
inline constexpr HRESULT VSS_E_INSUFFICIENT_STORAGE = 0x8004231F;

// System error codes of the mount-point search.
inline constexpr uint32_t kErrorNoMoreFiles = 18;

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};

  bool IsNull() const { return *this == Guid{}; }
  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case.
  std::string String() const;
  // With or without the braces, any case; nullopt when it is no GUID.
  static std::optional<Guid> Parse(std::string_view text);
  // A new identifier, unique on the computer.
  static Guid Unique();
  friend bool operator==(const Guid& a, const Guid& b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 && a.data4 == b.data4;
  }
  friend bool operator<(const Guid& a, const Guid& b) { return a.String() < b.String(); }
};

// Interface and class identifiers (Windows SDK values), parsed once at start.
extern const Guid IID_IVssBackupComponents;  // {665c1d5f-c218-414d-a05d-7fef5f9d5c86}
extern const Guid IID_IVssAsync;             // {507C37B4-CF5B-4e95-B0AF-14EB9767467E}
extern const Guid IID_IVssAdmin;             // {77ED5996-2F63-11d3-8A39-00C04F72D8E3}
extern const Guid CLSID_VSSCoordinator;      // {E579AB5F-1CC4-44b4-BED9-DE0991FF0623}
// The Microsoft software shadow-copy provider.
extern const Guid kMicrosoftSoftwareProvider;  // {b5946137-7b9f-4925-af80-51abd60b20d5}

// The snapshot property record, fields in the service's order. Strings are
// allocated by the service; free the whole record with
// VssSystem::VssFreeSnapshotProperties.
struct VssSnapshotProp {
  Guid snapshotID;
  Guid snapshotSetID;
  int32_t snapshotsCount = 0;
  char* snapshotDeviceObject = nullptr;
  char* originalVolumeName = nullptr;
  char* originatingMachine = nullptr;
  char* serviceMachine = nullptr;
  char* exposedName = nullptr;
  char* exposedPath = nullptr;
  Guid providerID;
  int32_t snapshotAttributes = 0;
  int64_t creationTimestamp = 0;
  int32_t status = 0;
};

// The provider record; its two strings are freed with CoTaskMemFree.
struct VssProviderProp {
  Guid providerID;
  char* providerName = nullptr;
  int32_t providerType = 0;
  char* providerVersion = nullptr;
  Guid providerVersionID;
  Guid classID;
};

// What an enumerator hands out (only provider records are asked for here).
struct VssObjectProp {
  int32_t type = 0;  // 3: provider
  VssProviderProp provider;
};

// ---- Interfaces -------------------------------------------------------------

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const Guid& iid, IUnknown** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

class IVssAsync : public IUnknown {
 public:
  virtual HRESULT Cancel() = 0;
  // Waits up to ms milliseconds; S_OK also when the time ran out (then
  // QueryStatus answers VSS_S_ASYNC_PENDING).
  virtual HRESULT Wait(uint32_t ms) = 0;
  virtual HRESULT QueryStatus(HRESULT* status) = 0;
};

class IVssBackupComponents : public IUnknown {
 public:
  virtual HRESULT InitializeForBackup(const char* xml) = 0;
  virtual HRESULT SetContext(int32_t context) = 0;
  virtual HRESULT SetBackupState(bool selectComponents, bool bootableSystemState, int32_t backupType,
                                 bool partialFileSupport) = 0;
  // The asynchronous calls hand out a plain object that is asked for IVssAsync.
  virtual HRESULT GatherWriterMetadata(IUnknown** async) = 0;
  virtual HRESULT IsVolumeSupported(const Guid& provider, const std::string& volume, bool* supported) = 0;
  virtual HRESULT StartSnapshotSet(Guid* setID) = 0;
  virtual HRESULT AddToSnapshotSet(const std::string& volume, const Guid& provider, Guid* snapshotID) = 0;
  virtual HRESULT PrepareForBackup(IUnknown** async) = 0;
  virtual HRESULT DoSnapshotSet(IUnknown** async) = 0;
  virtual HRESULT GetSnapshotProperties(const Guid& snapshotID, VssSnapshotProp* prop) = 0;
  virtual HRESULT BackupComplete(IUnknown** async) = 0;
  virtual HRESULT AbortBackup() = 0;
};

class IVssEnumObject : public IUnknown {
 public:
  // Fetches up to celt records; S_FALSE when fewer than asked were left.
  virtual HRESULT Next(uint32_t celt, VssObjectProp* out, uint32_t* fetched) = 0;
};

class IVssAdmin : public IUnknown {
 public:
  virtual HRESULT QueryProviders(IVssEnumObject** out) = 0;
};

// A mount-point search in progress.
class MountPointSearch {
 public:
  virtual ~MountPointSearch() = default;
};

// Backup context: a non-persistent shadow copy that lives as long as the
// backup-components object. Backup type copy.
inline constexpr int32_t VSS_CTX_BACKUP = 0;
inline constexpr int32_t VSS_BT_COPY = 5;
inline constexpr int32_t VSS_SS_CREATED = 12;
inline constexpr uint32_t COINIT_MULTITHREADED = 0x0;
inline constexpr uint32_t RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr uint32_t RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr uint32_t EOAC_STATIC_CLOAKING = 0x20;

// The system around the service: the VSS library's exports, COM start, the
// coordinator, record release, mount-point search and the clock.
class VssSystem {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~VssSystem() = default;

  // Finds an export of the system VSS library ("VssApi.dll", loaded from the
  // system folder only). The error is the system's own.
  virtual Status FindVssProc(const std::string& name) = 0;
  // The factory export "CreateVssBackupComponents": a plain object.
  virtual HRESULT CreateVssBackupComponents(IUnknown** out) = 0;
  virtual void VssFreeSnapshotProperties(VssSnapshotProp* prop) = 0;

  virtual HRESULT CoInitializeEx(uint32_t coinit) = 0;
  virtual HRESULT CoInitializeSecurity(uint32_t authnLevel, uint32_t impLevel, uint32_t capabilities) = 0;
  virtual HRESULT CoCreateInstance(const Guid& clsid, const Guid& iid, IUnknown** out) = 0;
  virtual void CoTaskMemFree(void* p) = 0;

  // The folder mount points of a volume root ("C:\"): names relative to the
  // root, each ending in a backslash. 0 or a system error code; the first
  // call answers kErrorNoMoreFiles when there is none, Next answers it at
  // the end.
  virtual uint32_t FindFirstVolumeMountPoint(const std::string& root, MountPointSearch** search, std::string* name) = 0;
  virtual uint32_t FindNextVolumeMountPoint(MountPointSearch* search, std::string* name) = 0;
  virtual void FindVolumeMountPointClose(MountPointSearch* search) = 0;

  virtual Clock::time_point Now() = 0;
  virtual void Sleep(Clock::duration d) = 0;

  // COM security is set once per process; the result is kept for its life.
  // Kept with the system object, so a test that installs another one starts
  // as a fresh process would.
  struct ProcessState {
    std::once_flag securityOnce;
    HRESULT security = S_OK;
  };
  ProcessState& process() { return process_; }

 private:
  ProcessState process_;
};

// The system the client talks to: the Linux stand-in unless a test installed
// another (nullptr restores the stand-in).
std::shared_ptr<VssSystem> vssSystem();
void SetVssSystem(std::shared_ptr<VssSystem> sys);

// Base of reference-counted objects (for the implementations).
template <typename Interface>
class RefCounted : public Interface {
 public:
  uint32_t AddRef() override { return ++refs_; }
  // Answers this object for its own interface and for IUnknown (null IID).
  HRESULT QueryAs(const Guid& iid, const Guid& own, IUnknown** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!(iid == own) && !iid.IsNull()) return E_NOINTERFACE;
    AddRef();
    *out = this;
    return S_OK;
  }
  uint32_t Release() override {
    uint32_t n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  ~RefCounted() override = default;

 private:
  std::atomic<uint32_t> refs_{1};
};

// A service-allocated copy of a string, for records.
char* AllocString(std::string_view s);
void FreeString(char* p);

}  // namespace vw::platform::vss
