// Our shadow-copy client: one non-persistent, copy-type shadow copy of one
// volume, made within a deadline, and later completed and released.
//
// It talks to the service through the mirror of vss_api.h and turns every
// failing call into an error that names the call and the result code:
//   "VSS error: <call>() failed: <CODE_NAME> (0x<hex>)"   (vssError)
//   "VSS error: <text>"                                   (vssTextError)
// A vssError carries its result code; HasHRESULT finds it through any
// wrapping.
//
// The client holds no lock: its one user (snapshot.h) makes creations one
// after another. Every creation that fails has released what it made; a
// snapshot that was made is released by Delete, or by its destructor when
// nobody called Delete.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/vss_api.h"

namespace vw::platform::vss {

// The code's Windows SDK name, "UNKNOWN" for a code outside the table.
std::string hresultName(HRESULT code);
// "VSS error: <text>: <name> (0x<hex>)", carrying code.
Error vssError(const std::string& text, HRESULT code);
// "VSS error: <text>".
Error vssTextError(const std::string& text);
// True when err is, or wraps, a vssError with this code.
bool HasHRESULT(const Error& err, HRESULT code);

// Holds one reference to a service object and releases it when dropped.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* p) : p_(p) {}  // takes over the caller's reference
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ComRef& operator=(ComRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~ComRef() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A volume mounted in a folder of the snapshotted volume.
struct MountPoint {
  bool isSnapshotted = false;
  Guid snapshotSetID;  // the shadow-copy ID that adding it gave
  VssSnapshotProp snapshotProperties;
  std::string snapshotDeviceObject;
};

class VssSnapshot {
 public:
  VssSnapshot() = default;
  VssSnapshot(const VssSnapshot&) = delete;
  VssSnapshot& operator=(const VssSnapshot&) = delete;
  // Releases a snapshot nobody deleted (without completing the backup).
  ~VssSnapshot();

  // Frees the property records, completes the backup (waiting at most
  // `timeout`) and releases the backup-components object, which ends the
  // shadow copy. Every step runs whatever failed before it; the first error
  // is returned. A second call does nothing.
  Status Delete();

  std::shared_ptr<VssSystem> system;
  ComRef<IVssBackupComponents> iVssBackupComponents;
  Guid snapshotID;
  VssSnapshotProp snapshotProperties;
  bool haveProperties = false;
  std::string snapshotDeviceObject;
  std::map<std::string, MountPoint> mountPointInfo;
  // What was left of the creation deadline when creation finished (never
  // below zero); the completion's time limit.
  std::chrono::steady_clock::duration timeout{};
};

// Decides which folder mount points join the shadow-copy set.
using MountPointFilter = std::function<bool(const std::string& mountPoint)>;
// Told when a mount point's properties can't be read.
using MountPointErrorFn = std::function<void(const std::string& mountPoint, const Error& err)>;

// provider: a provider name or GUID, "" for the system's default, "ms" for
// the Microsoft software provider. volume: a volume root with its trailing
// backslash ("C:\"). Every wait of the creation ends by now + timeout.
Result<std::unique_ptr<VssSnapshot>> newVssSnapshot(const std::string& provider, const std::string& volume,
                                                    std::chrono::steady_clock::duration timeout,
                                                    const MountPointFilter& filter = {},
                                                    const MountPointErrorFn& onMountPointError = {});

// Parts of the client, open for tests.
Result<Guid> getProviderID(VssSystem& sys, const std::string& name);
Result<ComRef<IUnknown>> initializeVssCOMInterface(VssSystem& sys);
// The folder mount points inside a volume, as "<volume><folder>\" in lower case.
Result<std::vector<std::string>> enumerateMountedFolders(VssSystem& sys, const std::string& volume);

}  // namespace vw::platform::vss
