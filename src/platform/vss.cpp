/*
 * Makes one shadow copy of a volume through the Windows Volume Shadow Copy Service and later ends
 * it. newVssSnapshot starts COM, picks a provider and takes the backup-components object through
 * the steps in the order the service demands, then hands that object to a VssSnapshot. The copy
 * lasts only as long as the object is held, so Delete completes the backup before releasing it,
 * while the destructor just releases. Calls to the system go through VssSystem, and one deadline,
 * read from its clock, covers the asynchronous steps of a creation. Service failures become errors
 * that carry the code both as a number and in the text.
 */
#include "platform/vss.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"

namespace vw::platform::vss {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The name table: two lists of equal length, paired by position.
constexpr HRESULT kCodes[] = {
    0x00000000, 0x80070005, 0x8007000E, 0x80070057, 0x80042301, 0x80042302, 0x80042303, 0x80042304, 0x80042306,
    0x80042307, 0x80042308, 0x8004230C, 0x8004230E, 0x8004230D, 0x8004230F, 0x80042310, 0x80042311, 0x80042312,
    0x80042313, 0x80042314, 0x80042315, 0x80042316, 0x80042317, 0x80042318, 0x80042319, 0x8004231A, 0x8004231B,
    0x8004231D, 0x8004231E, 0x8004231F, 0x80042320, 0x80042321, 0x80042322, 0x80042323, 0x80042324, 0x80042325,
    0x80042326, 0x80042327, 0x80042328, 0x80042329, 0x8004232D, 0x8004232E, 0x800423F0, 0x800423F1, 0x800423F2,
    0x800423F3, 0x800423F4, 0x800423F5, 0x800423F6, 0x800423F7, 0x800423F8, 0x800423F9, 0x800423FA, 0x800423FB,
    0x800423FC, 0x800423FD, 0x800423FE, 0x800423FF, 0x80042400, 0x8004232A, 0x8004232B, 0x8004232C, 0x8004232F,
    0x80042336, 0x80042409,
};
constexpr const char* kNames[] = {
    "S_OK",
    "E_ACCESSDENIED",
    "E_OUTOFMEMORY",
    "E_INVALIDARG",
    "VSS_E_BAD_STATE",
    "VSS_E_UNEXPECTED",
    "VSS_E_PROVIDER_ALREADY_REGISTERED",
    "VSS_E_PROVIDER_NOT_REGISTERED",
    "VSS_E_PROVIDER_VETO",
    "VSS_E_PROVIDER_IN_USE",
    "VSS_E_OBJECT_NOT_FOUND",
    "VSS_E_VOLUME_NOT_SUPPORTED",
    "VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER",
    "VSS_E_OBJECT_ALREADY_EXISTS",
    "VSS_E_UNEXPECTED_PROVIDER_ERROR",
    "VSS_E_CORRUPT_XML_DOCUMENT",
    "VSS_E_INVALID_XML_DOCUMENT",
    "VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED",
    "VSS_E_FLUSH_WRITES_TIMEOUT",
    "VSS_E_HOLD_WRITES_TIMEOUT",
    "VSS_E_UNEXPECTED_WRITER_ERROR",
    "VSS_E_SNAPSHOT_SET_IN_PROGRESS",
    "VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED",
    "VSS_E_WRITER_INFRASTRUCTURE",
    "VSS_E_WRITER_NOT_RESPONDING",
    "VSS_E_WRITER_ALREADY_SUBSCRIBED",
    "VSS_E_UNSUPPORTED_CONTEXT",
    "VSS_E_VOLUME_IN_USE",
    "VSS_E_MAXIMUM_DIFFAREA_ASSOCIATIONS_REACHED",
    "VSS_E_INSUFFICIENT_STORAGE",
    "VSS_E_NO_SNAPSHOTS_IMPORTED",
    "VSS_E_SOME_SNAPSHOTS_NOT_IMPORTED",
    "VSS_E_MAXIMUM_NUMBER_OF_REMOTE_MACHINES_REACHED",
    "VSS_E_REMOTE_SERVER_UNAVAILABLE",
    "VSS_E_REMOTE_SERVER_UNSUPPORTED",
    "VSS_E_REVERT_IN_PROGRESS",
    "VSS_E_REVERT_VOLUME_LOST",
    "VSS_E_REBOOT_REQUIRED",
    "VSS_E_TRANSACTION_FREEZE_TIMEOUT",
    "VSS_E_TRANSACTION_THAW_TIMEOUT",
    "VSS_E_VOLUME_NOT_LOCAL",
    "VSS_E_CLUSTER_TIMEOUT",
    "VSS_E_WRITERERROR_INCONSISTENTSNAPSHOT",
    "VSS_E_WRITERERROR_OUTOFRESOURCES",
    "VSS_E_WRITERERROR_TIMEOUT",
    "VSS_E_WRITERERROR_RETRYABLE",
    "VSS_E_WRITERERROR_NONRETRYABLE",
    "VSS_E_WRITERERROR_RECOVERY_FAILED",
    "VSS_E_BREAK_REVERT_ID_FAILED",
    "VSS_E_LEGACY_PROVIDER",
    "VSS_E_MISSING_DISK",
    "VSS_E_MISSING_HIDDEN_VOLUME",
    "VSS_E_MISSING_VOLUME",
    "VSS_E_AUTORECOVERY_FAILED",
    "VSS_E_DYNAMIC_DISK_ERROR",
    "VSS_E_NONTRANSPORTABLE_BCD",
    "VSS_E_CANNOT_REVERT_DISKID",
    "VSS_E_RESYNC_IN_PROGRESS",
    "VSS_E_CLUSTER_ERROR",
    "VSS_E_UNSELECTED_VOLUME",
    "VSS_E_SNAPSHOT_NOT_IN_SET",
    "VSS_E_NESTED_VOLUME_LIMIT",
    "VSS_E_NOT_SUPPORTED",
    "VSS_E_WRITERERROR_PARTIAL_FAILURE",
    "VSS_E_WRITER_STATUS_NOT_AVAILABLE",
};
// The check covers the lengths, not the pairing: a new code must go in at the same position as its
// name. The codes are not in numeric order, since 0x8004230E stands before 0x8004230D, so sorting
// one list alone would give wrong names.
static_assert(std::size(kCodes) == 65 && std::size(kNames) == 65);

// The table is built on first use, so a lookup during the start-up of another source file finds it
// complete. It is never destroyed, so a thread still running while the process exits can use it
// too.
const std::unordered_map<HRESULT, const char*>& nameTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<HRESULT, const char*>;
    for (size_t i = 0; i < std::size(kCodes); ++i) t->emplace(kCodes[i], kNames[i]);
    return t;
  }();
  return *table;
}

// Builds the table at program start, as the service's users expect it to
// be there before the first creation.
[[maybe_unused]] const bool g_tableBuilt = (nameTable(), true);

// The export carries its decorated C++ name, so the lookup needs this exact string; the plain
// function name would not be found.
const char* kFactoryExport = "?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z";
const char* kFreeSnapshotProperties = "VssFreeSnapshotProperties";
constexpr auto kStartSetRetry = std::chrono::seconds(5);

// The time left until the deadline, never below zero.
SteadyClock::duration leftUntil(VssSystem& sys, SteadyClock::time_point deadline) {
  return std::max(deadline - sys.Now(), SteadyClock::duration::zero());
}

// Asks an object for another of its interfaces.
template <typename T>
Result<ComRef<T>> queryInterface(IUnknown* obj, const Guid& iid) {
  IUnknown* out = nullptr;
  HRESULT hr = obj->QueryInterface(iid, &out);
  // The call hands over a reference, which got releases on every way out. The typed pointer
  // therefore needs an AddRef of its own before ComRef<T> takes it over. A null out fails the cast
  // and ends as E_NOINTERFACE.
  ComRef<IUnknown> got(out);
  if (hr != S_OK) return Fail(vssError("QueryInterface failed", hr));
  T* typed = dynamic_cast<T*>(out);
  if (!typed) return Fail(vssError("QueryInterface failed", E_NOINTERFACE));
  typed->AddRef();
  return ComRef<T>(typed);
}

// ---- Thin operations: one per method, "<Method>() failed" on a code other
// than S_OK. --------------------------------------------------------------------

Status check(HRESULT hr, const char* method) {
  // The test is against S_OK, not for a failure code, so a success code such as S_FALSE also
  // becomes an error here. Callers that accept S_FALSE compare the result themselves.
  if (hr != S_OK) return Fail(vssError(std::string(method) + "() failed", hr));
  return Ok();
}

// Turns the plain object an asynchronous call gave into its IVssAsync; an
// empty reference when the call gave none.
Result<ComRef<IVssAsync>> convertToVSSAsync(IUnknown* plain) {
  // Takes over the caller's reference to the plain object and drops it on return; the IVssAsync
  // that comes back holds a separate one.
  ComRef<IUnknown> held(plain);
  if (!plain) return ComRef<IVssAsync>();
  return queryInterface<IVssAsync>(plain, IID_IVssAsync);
}

using AsyncMethod = HRESULT (IVssBackupComponents::*)(IUnknown**);

// Starts an asynchronous step, given as a member pointer so that the steps share one path for
// errors and references. The name serves only the error text.
Result<ComRef<IVssAsync>> asyncCall(IVssBackupComponents* c, AsyncMethod m, const char* name) {
  IUnknown* plain = nullptr;
  HRESULT hr = (c->*m)(&plain);
  if (hr != S_OK) {
    // Should a failed call have handed out an object all the same, this releases it.
    ComRef<IUnknown> drop(plain);
    return Fail(vssError(std::string(name) + "() failed", hr));
  }
  return convertToVSSAsync(plain);
}

Result<bool> isVolumeSupported(IVssBackupComponents* c, const Guid& provider, const std::string& volume) {
  bool supported = false;
  VW_TRY(check(c->IsVolumeSupported(provider, volume, &supported), "IsVolumeSupported"));
  return supported;
}

Result<Guid> addToSnapshotSet(IVssBackupComponents* c, const std::string& volume, const Guid& provider) {
  Guid id;
  VW_TRY(check(c->AddToSnapshotSet(volume, provider, &id), "AddToSnapshotSet"));
  return id;
}

Status getSnapshotProperties(IVssBackupComponents* c, const Guid& id, VssSnapshotProp* prop) {
  return check(c->GetSnapshotProperties(id, prop), "GetSnapshotProperties");
}

// The wait and the mapping of the final status. The object is released by
// the caller's reference.
Status WaitUntilAsyncFinished(IVssAsync* async, SteadyClock::duration left) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  // Ten minutes become 600000 ms. The upper bound, about 24.8 days, keeps a long timeout from
  // being cut off by the 32-bit parameter or read as the value for an endless wait.
  ms = std::clamp<int64_t>(ms, 0, 2147483647);
  HRESULT hr = async->Wait(static_cast<uint32_t>(ms));
  if (hr != S_OK) {
    // Giving up on the wait does not stop the operation itself, so it is told to cancel before the
    // reference goes.
    async->Cancel();
    return Fail(vssError("Wait() failed", hr));
  }
  HRESULT status = S_OK;
  hr = async->QueryStatus(&status);
  if (hr != S_OK) {
    async->Cancel();
    return Fail(vssError("QueryStatus() failed", hr));
  }
  // A successful Wait says nothing about how the operation went; that is in the status. Pending
  // means that the time ran out first, so the operation is cancelled. Codes not listed are
  // reported as the operation's own failure.
  switch (status) {
    case S_OK:
    case VSS_S_ASYNC_FINISHED:
      return Ok();
    case VSS_S_ASYNC_PENDING:
      async->Cancel();
      return Fail(vssTextError("async operation pending"));
    case VSS_S_ASYNC_CANCELLED:
      return Fail(vssTextError("async operation cancelled"));
    default:
      return Fail(vssError("async operation failed", status));
  }
}

// Runs one asynchronous step and waits for it until the deadline. The
// asynchronous object is released on every way out, also when the deadline
// had passed before the wait.
Status callAsyncFunctionAndWait(VssSystem& sys, IVssBackupComponents* c, AsyncMethod m, const char* name,
                                SteadyClock::time_point deadline) {
  VW_ASSIGN(ComRef<IVssAsync> async, asyncCall(c, m, name));
  if (!async) return Fail(vssTextError(std::string(name) + "() returned nil"));
  // The time left is taken after the step has started, because starting it may itself take long. A
  // deadline reached exactly counts as passed.
  auto left = deadline - sys.Now();
  if (left <= SteadyClock::duration::zero()) return Fail(vssTextError(std::string(name) + "() deadline exceeded"));
  return WaitUntilAsyncFinished(async.get(), left);
}

// "<volume><mount folder>\" in lower case.
std::string cleanupVolumeMountPoint(const std::string& volume, const std::string& mountPoint) {
  // A joined path of "C:\Data" becomes "c:\data\". The result is the key of the mount-point map
  // and what the filter gets, so filters must compare against this form.
  std::string p = winpath::Join(volume, mountPoint);
  if (p.empty() || p.back() != '\\') p += '\\';
  return ToLowerAscii(p);
}

// Frees the strings that Next allocated for a provider record. Clearing the pointers makes a
// second call on the same record harmless.
void freeProviderProp(VssSystem& sys, VssProviderProp& p) {
  if (p.providerName) sys.CoTaskMemFree(p.providerName);
  if (p.providerVersion) sys.CoTaskMemFree(p.providerVersion);
  p.providerName = nullptr;
  p.providerVersion = nullptr;
}

}  // namespace

std::string hresultName(HRESULT code) {
  const auto& t = nameTable();
  auto it = t.find(code);
  return it == t.end() ? "UNKNOWN" : it->second;
}

namespace {
// " (0x<hex>)", the ending of a vssError's message.
std::string codeSuffix(HRESULT code) {
  char hex[24];
  std::snprintf(hex, sizeof hex, " (0x%x)", code);
  return hex;
}
}  // namespace

// For example, "StartSnapshotSet() failed" with 0x80042316 gives "VSS error: StartSnapshotSet()
// failed: VSS_E_SNAPSHOT_SET_IN_PROGRESS (0x80042316)". The code is stored as an int, where it
// turns negative, and HasHRESULT casts it back.
Error vssError(const std::string& text, HRESULT code) {
  return Error::System(static_cast<int>(code), "VSS error: " + text + ": " + hresultName(code) + codeSuffix(code));
}

Error vssTextError(const std::string& text) { return Error::New("VSS error: " + text); }

// Follows the chain of causes, so a vssError is found below errors that wrap it. Prefix, suffix
// and number must all match, because an error from elsewhere could carry the same number. Errors
// from vssTextError have no code suffix and do not match.
bool HasHRESULT(const Error& err, HRESULT code) {
  for (std::optional<Error> e = err; e; e = e->cause()) {
    const std::string& m = e->message();
    if (HasPrefix(m, "VSS error: ") && HasSuffix(m, codeSuffix(code)) && static_cast<HRESULT>(e->code()) == code)
      return true;
  }
  return false;
}

// Turns a provider name into its ID. An empty name gives a default Guid and "ms" the Microsoft
// provider, both without asking the service; other names are searched among the registered
// providers. COM must already be started on this thread, as newVssSnapshot does before calling.
Result<Guid> getProviderID(VssSystem& sys, const std::string& name) {
  const std::string lower = ToLowerAscii(name);
  if (lower.empty()) return Guid{};
  if (lower == "ms") return kMicrosoftSoftwareProvider;

  IUnknown* plain = nullptr;
  HRESULT hr = sys.CoCreateInstance(CLSID_VSSCoordinator, IID_IVssAdmin, &plain);
  ComRef<IUnknown> coordinator(plain);
  if (hr != S_OK) return Fail(vssError("CoCreateInstance() failed", hr));
  if (!plain) return Fail(vssError("CoCreateInstance() failed", E_NOINTERFACE));
  VW_ASSIGN(ComRef<IVssAdmin> admin, queryInterface<IVssAdmin>(plain, IID_IVssAdmin));

  IVssEnumObject* rawEnum = nullptr;
  hr = admin->QueryProviders(&rawEnum);
  ComRef<IVssEnumObject> providers(rawEnum);
  VW_TRY(check(hr, "QueryProviders"));
  if (!providers) return Fail("invalid VSS provider \"" + name + "\"");

  // A name that parses as a GUID is compared with provider IDs only; otherwise it is compared with
  // provider names, ignoring ASCII case.
  const std::optional<Guid> wanted = Guid::Parse(name);
  for (;;) {
    VssObjectProp rec;
    uint32_t fetched = 0;
    hr = providers->Next(1, &rec, &fetched);
    // S_FALSE means that fewer records came than were asked for, which is how the list ends; the
    // loop stops on the count, not on this code.
    if (hr != S_OK && hr != S_FALSE) {
      freeProviderProp(sys, rec.provider);
      return Fail(vssError("Next() failed", hr));
    }
    if (fetched == 0) break;
    const Guid id = rec.provider.providerID;
    // The name is copied before the record's strings are freed, since the comparison below still
    // needs it.
    const std::string provName = rec.provider.providerName ? rec.provider.providerName : "";
    freeProviderProp(sys, rec.provider);
    if (wanted ? id == *wanted : EqualFoldAscii(provName, name)) return id;
  }
  return Fail("invalid VSS provider \"" + name + "\"");
}

Result<ComRef<IUnknown>> initializeVssCOMInterface(VssSystem& sys) {
  // Looking for the export first makes a system without it fail before COM is started.
  VW_TRY(sys.FindVssProc(kFactoryExport));

  HRESULT hr = sys.CoInitializeEx(COINIT_MULTITHREADED);
  // S_FALSE means that COM was already started on this thread, which is as good as a fresh start.
  if (hr != S_OK && hr != S_FALSE) return Fail(vssError("CoInitializeEx() failed", hr));

  auto& proc = sys.process();
  // COM security can be set only once per process, so the first creation does it and the result is
  // kept for later ones; a failure is therefore repeated to them as well. RPC_E_TOO_LATE means
  // that security is already in force in this process, and creation goes on with it.
  std::call_once(proc.securityOnce, [&] {
    HRESULT r =
        sys.CoInitializeSecurity(RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_IMPERSONATE, EOAC_STATIC_CLOAKING);
    proc.security = r == RPC_E_TOO_LATE ? S_OK : r;
  });
  if (proc.security != S_OK) return Fail(vssError("Failed to initialize security for VSS request", proc.security));

  IUnknown* plain = nullptr;
  hr = sys.CreateVssBackupComponents(&plain);
  ComRef<IUnknown> obj(plain);
  if (hr != S_OK) {
    return Fail(vssError(hr == E_ACCESSDENIED
                             ? "The caller does not have sufficient backup privileges or is not an administrator"
                             : "Failed to create VSS instance",
                         hr));
  }
  // Success without an object is still a failure here, so this message ends in "S_OK (0x0)".
  if (!obj) return Fail(vssError("Failed to initialize COM interface", S_OK));
  return obj;
}

// Lists the folders of the volume where other volumes are mounted, in the form
// cleanupVolumeMountPoint gives. An error in the middle of the search drops the names found so
// far, so callers get a full list or a failure.
Result<std::vector<std::string>> enumerateMountedFolders(VssSystem& sys, const std::string& volume) {
  std::vector<std::string> out;
  MountPointSearch* search = nullptr;
  std::string name;
  uint32_t rc = sys.FindFirstVolumeMountPoint(volume, &search, &name);
  // No first mount point, or a volume that can't be searched: none.
  if (rc != 0 || !search) return out;
  // Closes the search on both ways out of the loop, the normal end and the error.
  struct Closer {
    VssSystem& sys;
    MountPointSearch* s;
    ~Closer() { sys.FindVolumeMountPointClose(s); }
  } closer{sys, search};
  for (;;) {
    out.push_back(cleanupVolumeMountPoint(volume, name));
    rc = sys.FindNextVolumeMountPoint(search, &name);
    if (rc == kErrorNoMoreFiles) break;
    if (rc != 0) {
      std::string text = WinErrorText(static_cast<int>(rc));
      if (text.empty()) text = "Windows error " + std::to_string(rc);
      return Fail("FindNextVolumeMountPoint() failed: " + text);
    }
  }
  return out;
}

Result<std::unique_ptr<VssSnapshot>> newVssSnapshot(const std::string& provider, const std::string& volume,
                                                    SteadyClock::duration timeout, const MountPointFilter& filter,
                                                    const MountPointErrorFn& onMountPointError) {
  // This reference is declared before the COM references, so on an early return they are released
  // while the system object still exists. On success the snapshot keeps a copy for Delete.
  std::shared_ptr<VssSystem> sysRef = vssSystem();
  VssSystem& sys = *sysRef;
  // 1. One deadline bounds every wait of the creation.
  const auto deadline = sys.Now() + timeout;

  // 2-3. COM start; the plain object is released when creation ends.
  VW_ASSIGN(ComRef<IUnknown> plain, initializeVssCOMInterface(sys));
  VW_ASSIGN(ComRef<IVssBackupComponents> comps,
            queryInterface<IVssBackupComponents>(plain.get(), IID_IVssBackupComponents));
  IVssBackupComponents* c = comps.get();

  // From here every failure releases the backup-components object (comps).
  // 4. Provider.
  VW_ASSIGN(Guid providerID, getProviderID(sys, provider));

  // 5. A non-persistent copy-type backup.
  VW_TRY(check(c->InitializeForBackup(nullptr), "InitializeForBackup"));
  VW_TRY(check(c->SetContext(VSS_CTX_BACKUP), "SetContext"));
  // The copy type leaves the writers' own backup history alone, so other backup programs'
  // incremental runs are not upset.
  VW_TRY(check(c->SetBackupState(false, false, VSS_BT_COPY, false), "SetBackupState"));

  // 6.
  VW_TRY(
      callAsyncFunctionAndWait(sys, c, &IVssBackupComponents::GatherWriterMetadata, "GatherWriterMetadata", deadline));

  // 7.
  VW_ASSIGN(bool supported, isVolumeSupported(c, providerID, volume));
  if (!supported) return Fail(vssTextError("Snapshots are not supported for volume " + volume));

  // 8. Another set being made on the computer: try again every 5 seconds
  // while the deadline allows.
  Guid setID;
  // The service allows one set in the making for the whole computer. createSnapshot's lock orders
  // this process's workers only, so another program's set can still be in the way here.
  HRESULT hr = c->StartSnapshotSet(&setID);
  while (hr == VSS_E_SNAPSHOT_SET_IN_PROGRESS && sys.Now() - kStartSetRetry < deadline) {
    sys.Sleep(kStartSetRetry);
    hr = c->StartSnapshotSet(&setID);
  }
  VW_TRY(check(hr, "StartSnapshotSet"));

  // 9.
  VW_ASSIGN(Guid snapshotID, addToSnapshotSet(c, volume, providerID));

  // 10. Mount points, only with a filter.
  std::map<std::string, MountPoint> mounts;
  if (filter) {
    auto list = enumerateMountedFolders(sys, volume);
    if (!list) {
      return Fail(
          vssTextError("failed to enumerate mount points for volume " + volume + ": " + list.error().message()));
    }
    for (const auto& mp : *list) {
      // The entry is made before the filter is asked, so mount points that are refused or
      // unsupported are listed too; isSnapshotted tells which ones have a copy.
      MountPoint& entry = mounts[mp];
      if (!filter(mp)) continue;
      auto ok = isVolumeSupported(c, providerID, mp);
      if (!ok || !*ok) continue;
      // An unsupported mount point is skipped above, but one that is supported and can't be added
      // fails the whole creation.
      VW_ASSIGN(Guid mpID, addToSnapshotSet(c, mp, providerID));
      entry.isSnapshotted = true;
      entry.snapshotSetID = mpID;
    }
  }

  // Until step 14 sets its system, this object owns nothing that its destructor would release, so
  // a failed step leaves the clean-up to comps.
  auto snap = std::make_unique<VssSnapshot>();

  // 11-12. A failure here first aborts the backup.
  auto abortOn = [&](Status st) -> Status {
    // AbortBackup's own result is dropped, so that the caller sees the error of the step that
    // failed.
    if (!st) (void)c->AbortBackup();
    return st;
  };
  VW_TRY(
      abortOn(callAsyncFunctionAndWait(sys, c, &IVssBackupComponents::PrepareForBackup, "PrepareForBackup", deadline)));
  VW_TRY(abortOn(callAsyncFunctionAndWait(sys, c, &IVssBackupComponents::DoSnapshotSet, "DoSnapshotSet", deadline)));
  // The device path exists only once DoSnapshotSet has finished, so the properties can't be read
  // earlier.
  VW_TRY(abortOn(getSnapshotProperties(c, snapshotID, &snap->snapshotProperties)));
  snap->haveProperties = true;

  // 13.
  for (auto& [path, mp] : mounts) {
    if (!mp.isSnapshotted) continue;
    auto st = getSnapshotProperties(c, mp.snapshotSetID, &mp.snapshotProperties);
    if (!st) {
      if (onMountPointError) {
        onMountPointError(path, Error::WrapText("VSS error: GetSnapshotProperties() for mount point " + path +
                                                    " returned error: " + st.error().message(),
                                                st.error()));
      }
      // The loss of one mount point does not fail the snapshot. Clearing the flag keeps Delete and
      // the destructor from freeing a record that was never filled.
      mp.isSnapshotted = false;
      continue;
    }
    mp.snapshotDeviceObject =
        mp.snapshotProperties.snapshotDeviceObject ? mp.snapshotProperties.snapshotDeviceObject : "";
  }

  // 14.
  snap->system = sysRef;
  snap->iVssBackupComponents = std::move(comps);
  snap->snapshotID = snapshotID;
  snap->snapshotDeviceObject =
      snap->snapshotProperties.snapshotDeviceObject ? snap->snapshotProperties.snapshotDeviceObject : "";
  snap->mountPointInfo = std::move(mounts);
  // Delete gets what creation left over: with a limit of 10 minutes and 4 used, BackupComplete may
  // take 6. With nothing left, Delete reports a passed deadline but still releases the copy.
  snap->timeout = leftUntil(sys, deadline);
  return snap;
}

Status VssSnapshot::Delete() {
  if (!system) return Ok();
  // Taking system out marks the snapshot as deleted: a second Delete returns success at once, and
  // the destructor does nothing. The local reference keeps the system alive until the end.
  std::shared_ptr<VssSystem> sysRef = std::move(system);
  VssSystem& sys = *sysRef;
  // The steps below run on after a failure, and the first error is the one returned.
  std::optional<Error> first;
  auto keep = [&](Status st) {
    if (!st && !first) first = st.error();
  };

  // 1-2. The records go back to the service, if its free function exists;
  // a missing export is reported, but the shadow copy is still released.
  Status canFree = sys.FindVssProc(kFreeSnapshotProperties);
  keep(canFree);
  if (canFree) {
    if (haveProperties) sys.VssFreeSnapshotProperties(&snapshotProperties);
    for (auto& [path, mp] : mountPointInfo) {
      // Only mount points still marked have a filled record; those that failed in step 13 were
      // unmarked there.
      if (mp.isSnapshotted) sys.VssFreeSnapshotProperties(&mp.snapshotProperties);
    }
  }
  haveProperties = false;
  for (auto& [path, mp] : mountPointInfo) mp.isSnapshotted = false;

  // 3. Complete, then release: the release ends the shadow copy.
  if (iVssBackupComponents) {
    keep(callAsyncFunctionAndWait(sys, iVssBackupComponents.get(), &IVssBackupComponents::BackupComplete,
                                  "BackupComplete", sys.Now() + timeout));
    iVssBackupComponents.reset();
  }
  if (first) return Fail(*first);
  return Ok();
}

// Covers a snapshot dropped without Delete. It frees the records and releases the object but skips
// BackupComplete, which could wait for a long time and whose error could not be reported from
// here.
VssSnapshot::~VssSnapshot() {
  if (!system) return;
  if (system->FindVssProc(kFreeSnapshotProperties)) {
    if (haveProperties) system->VssFreeSnapshotProperties(&snapshotProperties);
    for (auto& [path, mp] : mountPointInfo) {
      if (mp.isSnapshotted) system->VssFreeSnapshotProperties(&mp.snapshotProperties);
    }
  }
  // Released here by hand, so that the object goes while system is still held, whatever the order
  // of the members.
  iVssBackupComponents.reset();
}

}  // namespace vw::platform::vss
