// The versioned repository: one folder on a backup destination.
//
//   morvane-backup.json   configuration (config.h); makes the folder a repository
//   data/xx/<64 hex>      blobs, named by identifier, in a folder per first two characters
//   points/<name>.hbp     restore points (point.h) and their summaries (<name>.sum)
//   lock                  the lock file (lock.h)
//   README.txt            a note for a person who finds the folder
//
// Every blob and point file is framed ("HB1", flags, [nonce], payload): the
// payload is the data, raw-DEFLATEd at level 1 when that saves at least 3 %
// (flag 1), and in an encrypted repository sealed with AES-256-GCM under the
// encryption key with the file's name as associated data (flag 2). Files are
// written under "<path>.tmp<6 hex>", flushed and renamed into place.
//
// A Repo is made by Create or Open and afterwards only read (ChangePassword
// aside): BlobID, PutBlob, GetBlob and HasBlob may be called from many
// threads at once. ChangePassword must not run while the same Repo is in use
// elsewhere; callers open a Repo of their own for it. SetClock is for tests
// and is called before the Repo is shared.
//
// All file access goes through vw::platform::fs(); operating-system errors
// are returned unchanged (callers shorten them with FriendlyErr).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "repo/blobid.h"
#include "repo/config.h"
#include "repo/crypto.h"
#include "repo/errors.h"
#include "repo/point.h"

namespace vw::repo {

class RepoLock;
struct BackupOptions;  // backup.h

// True when dir's "morvane-backup.json" can be examined (no content check).
bool Exists(const std::string& dir);

// 16 lower-case hexadecimal characters from 8 secure random bytes.
Result<std::string> newID();

// How writeAtomic treats a file already at the final path when renaming the
// temporary file over it fails.
enum class ReplaceMode {
  // Remove the old file and rename once more (restore-point files).
  kReplace,
  // Content-addressed data: an existing file is the same content, so it
  // counts as written and is never removed (blobs).
  kExistingIsWritten,
  // Never remove the old file: it stays, and so does the temporary file,
  // so one of them always survives (the configuration, which holds an
  // encrypted repository's only wrapped key).
  kKeepOld,
};

// Writes a whole file so that readers see the old or the new content: the
// temporary file is flushed before the rename, and the folder after it, so
// the new content is on the disk under its name when this returns.
Status writeAtomic(const std::string& path, std::string_view data,
                   ReplaceMode mode = ReplaceMode::kReplace);

struct PutResult {
  int64_t Written = 0;  // framed bytes written
  bool Compressed = false;
};

struct Encoded {
  std::string Bytes;
  bool Compressed = false;  // the deflated form was kept
};

// Every point of the folder "points": the Summary of each readable one,
// oldest first, and the names of those whose ".sum" cannot be read, with
// the failure, in name order.
struct PointListing {
  std::vector<Summary> Points;
  std::vector<std::pair<std::string, Error>> Unreadable;
};

struct PruneResult {
  int64_t Blobs = 0;  // blob files removed
  int64_t Bytes = 0;  // their sizes
};

// Receives one message per removed point (may be empty).
using ForgetLog = std::function<void(const std::string&)>;

class Repo {
 public:
  // Makes dir a new repository; an empty password makes it unencrypted.
  // clock gives the creation time and becomes the Repo's clock.
  static Result<std::unique_ptr<Repo>> Create(const std::string& dir, std::string_view password,
                                              const std::string& computer,
                                              const std::string& jobName,
                                              const std::string& jobID,
                                              const Clock& clock = systemClock());
  // Opens an existing repository; the password is ignored when it is not
  // encrypted. ErrNotRepo, ErrNeedPassword, ErrWrongPassword, ErrDamaged,
  // the newer-version message, or the read failure.
  static Result<std::unique_ptr<Repo>> Open(const std::string& dir, std::string_view password);

  ~Repo();
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  const std::string& Dir() const { return dir_; }
  const Config& Cfg() const { return cfg_; }
  bool Encrypted() const { return cfg_.Enc.has_value(); }
  // The parameters every chunker of this repository cuts with.
  ChunkerCfg ChunkerParams() const { return cfg_.Chunker.Effective(); }

  // Wraps the same master key under a new password and rewrites the
  // configuration; on failure the old file and Cfg() stay.
  Status ChangePassword(std::string_view newPassword);

  // --- blobs ---
  // Keyed (HMAC under the identifier key) in an encrypted repository,
  // SHA-256 otherwise.
  BlobId BlobID(std::string_view chunk) const;
  Result<PutResult> PutBlob(const BlobId& id, std::string_view chunk, bool compress) const;
  // The chunk, checked against its identifier. ErrDamaged for an identifier
  // that is not 64 lower-case hexadecimal characters (the disk is not
  // touched), "a data block is missing (<12 chars>…)" for a missing file,
  // ErrNeedPassword / ErrDamaged from the frame, or the read failure.
  Result<std::string> GetBlob(std::string_view idHex) const;
  Result<std::string> GetBlob(const BlobId& id) const { return GetBlob(id.Hex()); }
  // Whether the blob's file exists; never reads it.
  bool HasBlob(const BlobId& id) const;

  // --- restore points (points.cpp) ---
  // Sorts p's entries by P in place, writes <name>.hbp, then <name>.sum.
  Status SavePoint(Point& p) const;
  // SavePoint in two steps: the point's two files framed (entries sorted
  // in place), then written, each durable before the next.
  struct PointFiles {
    std::string Name;
    std::string Hbp;
    std::string Sum;
  };
  Result<PointFiles> PreparePoint(Point& p) const;
  Status WritePoint(const PointFiles& files) const;
  // Every readable point's Summary, oldest first; fails with the first
  // failure only when no point can be read.
  Result<std::vector<Summary>> ListPoints() const;
  // The same listing with the points that cannot be read named. Both fail
  // at once with ErrNeedPassword, and when "points" cannot be listed.
  Result<PointListing> ScanPoints() const;
  Result<Point> LoadPoint(const std::string& name) const;
  // Deletes the named points (invalid names are passed over), then prunes.
  Result<PruneResult> Forget(const std::vector<std::string>& names,
                             const ForgetLog& log = nullptr) const;
  // Every blob identifier of every point file in "points", also of a
  // point file without its ".sum" until that leftover is 12 hours old (it
  // is then Prune's to remove and names nothing); any other point file that
  // cannot be read is an error.
  Result<BlobSet> UsedBlocks() const;
  // Removes blobs that no point uses and leftovers of interrupted writes
  // older than 12 hours; nothing is removed when a point cannot be read.
  Result<PruneResult> Prune() const;
  // Bytes of all files in the folder; unreadable entries count 0.
  int64_t StorageSize() const;

  // --- backup pass (backup.cpp; contract in backup.h) ---
  // Runs one file backup into this repository and saves a new restore
  // point; the caller holds the lock. Cancelling ctx ends it with ErrStopped.
  Result<Summary> Backup(const Context& ctx, BackupOptions opts) const;

  // --- lock (lock.cpp) ---
  // Takes the lock file for computer and purpose ("backup", "check").
  // ErrBusy (possibly wrapped in "this backup is busy: ...") when another
  // holds it.
  Result<std::unique_ptr<RepoLock>> Lock(const std::string& computer,
                                         const std::string& what) const;
  // The same for this computer (the platform's computer name).
  Result<std::unique_ptr<RepoLock>> Lock(const std::string& what) const;

  // --- internals shared by the repository's own units ---
  std::string blobPath(std::string_view idHex) const;
  std::string pointsDir() const;
  std::string dataDir() const;
  // The frame around data; "compress" tries raw DEFLATE.
  Result<Encoded> encode(std::string_view data, bool compress, std::string_view assoc) const;
  Result<std::string> decode(std::string_view framed, std::string_view assoc) const;
  // Removes <name>.sum (a failure other than not-found is returned), then
  // <name>.hbp (failures ignored).
  Status deletePoint(const std::string& name) const;

  void SetClock(const Clock& clock) { clock_ = &clock; }
  const Clock& clock() const { return *clock_; }

 private:
  Repo(std::string dir, Config cfg);
  void setMaster(std::string_view master);

  struct Keys {
    std::string master;
    crypto::SecretKey encryption;
    crypto::SecretKey identifier;
    ~Keys();
  };

  std::string dir_;
  Config cfg_;
  std::unique_ptr<Keys> keys_;  // absent for an unencrypted repository
  const Clock* clock_;
};

}  // namespace vw::repo
