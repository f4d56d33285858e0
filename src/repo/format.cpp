// Repository format: creation, opening, password change, the blob frame,
// blob files and the atomic write.
#include <cstring>

#include "base/encoding.h"
#include "base/random.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "repo/compress.h"
#include "repo/keys.h"
#include "repo/repo.h"

#ifndef VW_PROGRAM_SOURCE
// Where the README tells a finder of the folder to get the program.
#define VW_PROGRAM_SOURCE "the Vaultwick website"
#endif

namespace vw::repo {

namespace fsys = vw::platform;

namespace {

constexpr char kMagic[3] = {'H', 'B', '1'};
constexpr uint8_t kFlagDeflated = 1;
constexpr uint8_t kFlagEncrypted = 2;
constexpr size_t kHeader = 4;
// Data this short is never worth deflating.
constexpr size_t kMinCompress = 64;

std::string configPath(const std::string& dir) {
  return winpath::Join(dir, std::string(kConfigFile));
}

std::string readmeText() {
  const char* lines[] = {
      "This folder is a Vaultwick backup.",
      "",
      "To restore files: install Vaultwick from " VW_PROGRAM_SOURCE ",",
      "then open Restore, choose \"Open another backup folder\" and pick this folder.",
      "If the backup is encrypted you need its password.",
      "",
      "Do not edit, rename or delete files inside this folder.",
  };
  std::string s;
  for (const char* l : lines) {
    s += l;
    s += "\r\n";
  }
  return s;
}

// A fresh salt and wrapped key for masterKey under password.
Result<Encryption> sealMaster(std::string_view password, std::string_view masterKey) {
  VW_ASSIGN(std::string salt, RandomBytes(16));
  VW_ASSIGN(crypto::SecretKey kek, passwordKey(password, salt, kDefaultIterations));
  VW_ASSIGN(std::string wrapped, wrapMasterKey(kek, masterKey));
  Encryption e;
  e.Kdf = "pbkdf2-sha256";
  e.Iter = kDefaultIterations;
  e.Salt = Base64Encode(salt);
  e.Key = Base64Encode(wrapped);
  return e;
}

}  // namespace

Result<std::string> newID() { return RandHex(8); }

bool Exists(const std::string& dir) { return fsys::fs().Stat(configPath(dir)).has_value(); }

Status writeAtomic(const std::string& path, std::string_view data, ReplaceMode mode) {
  VW_ASSIGN(std::string suffix, RandHex(3));
  const std::string tmp = path + ".tmp" + suffix;
  auto& fs = fsys::fs();
  VW_ASSIGN(auto f, fs.Create(tmp, fsys::CreateMode::kTruncate, 0666));
  Status st = f->Write(data);
  if (st) st = f->Sync();
  if (!st) {
    (void)f->Close();
    (void)fs.Remove(tmp);
    return st;
  }
  if (Status c = f->Close(); !c) {
    (void)fs.Remove(tmp);
    return c;
  }
  Status rn = fs.Rename(tmp, path);
  // The new name survives a power cut only once its folder is flushed.
  if (rn) return fs.SyncDir(winpath::Parent(path));
  switch (mode) {
    case ReplaceMode::kKeepOld:
      // Both files stay: the old one under its name, the new one beside it.
      return rn;
    case ReplaceMode::kExistingIsWritten:
      if (fs.Stat(path)) {
        (void)fs.Remove(tmp);
        return fs.SyncDir(winpath::Parent(path));
      }
      break;
    case ReplaceMode::kReplace:
      (void)fs.Remove(path);
      break;
  }
  rn = fs.Rename(tmp, path);
  if (!rn) {
    (void)fs.Remove(tmp);
    return rn;
  }
  return fs.SyncDir(winpath::Parent(path));
}

Repo::Keys::~Keys() { crypto::Cleanse(master.data(), master.size()); }

Repo::Repo(std::string dir, Config cfg)
    : dir_(std::move(dir)), cfg_(std::move(cfg)), clock_(&systemClock()) {}

Repo::~Repo() = default;

void Repo::setMaster(std::string_view master) {
  auto k = std::make_unique<Keys>();
  k->master.assign(master);
  DerivedKeys d = deriveKeys(master);
  k->encryption = d.encryption;
  k->identifier = d.identifier;
  keys_ = std::move(k);
}

Result<std::unique_ptr<Repo>> Repo::Create(const std::string& dir, std::string_view password,
                                           const std::string& computer,
                                           const std::string& jobName, const std::string& jobID,
                                           const Clock& clock) {
  if (Exists(dir)) return Fail("a backup already exists in this folder");
  auto& fs = fsys::fs();
  VW_TRY(fs.MkdirAll(dir, 0755));
  VW_TRY(fs.MkdirAll(winpath::Join(dir, "data"), 0755));
  VW_TRY(fs.MkdirAll(winpath::Join(dir, "points"), 0755));

  Config cfg;
  cfg.Format = std::string(kFormatLabel);
  cfg.Version = 1;
  VW_ASSIGN(cfg.ID, newID());
  cfg.Created = clock.Now();
  cfg.Computer = computer;
  cfg.JobName = jobName;
  cfg.JobID = jobID;
  cfg.Chunker = kDefaultChunker;

  std::unique_ptr<Repo> r(new Repo(dir, Config{}));
  r->clock_ = &clock;
  if (!password.empty()) {
    VW_ASSIGN(std::string master, RandomBytes(crypto::kKeySize));
    auto enc = sealMaster(password, master);
    if (!enc) {
      crypto::Cleanse(master.data(), master.size());
      return Fail(enc.error());
    }
    cfg.Enc = std::move(*enc);
    r->setMaster(master);
    crypto::Cleanse(master.data(), master.size());
  }
  // The configuration is claimed by a create that fails when it exists, and
  // only then put in place: of two first backups into one folder, one makes
  // the repository and the other finds it made (a replacing rename would let
  // the second configuration replace the first, losing the first's points).
  {
    auto claim = fs.Create(configPath(dir), fsys::CreateMode::kExclusive, 0644);
    if (!claim) {
      if (fsys::IsExist(claim.error())) return Fail("a backup already exists in this folder");
      return Fail(claim.error());
    }
    (void)(*claim)->Close();
  }
  if (Status st = writeAtomic(configPath(dir), EncodeConfig(cfg), ReplaceMode::kReplace); !st) {
    (void)fs.Remove(configPath(dir));
    return Fail(st.error());
  }
  // A finder's note only; the repository works without it.
  (void)fsys::WriteWholeFile(winpath::Join(dir, "README.txt"), readmeText(), 0644);
  r->cfg_ = std::move(cfg);
  return r;
}

Result<std::unique_ptr<Repo>> Repo::Open(const std::string& dir, std::string_view password) {
  auto text = fsys::ReadWholeFile(configPath(dir));
  if (!text) {
    if (fsys::IsNotExist(text.error())) return Fail(ErrNotRepo);
    return Fail(text.error());
  }
  auto cfg = DecodeConfig(*text);
  if (!cfg || cfg->Format != kFormatLabel) return Fail(ErrNotRepo);
  if (cfg->Version > 1)
    return Fail("this backup was made by a newer version of Vaultwick; please update the software");
  // The file is outside input: parameters that would hang the key
  // derivation, exhaust memory or make chunks larger than a blob may inflate
  // to are damage, not settings.
  if (!cfg->Chunker.Valid()) return Fail(ErrDamaged);

  std::unique_ptr<Repo> r(new Repo(dir, std::move(*cfg)));
  if (!r->cfg_.Enc) return r;

  const Encryption& e = *r->cfg_.Enc;
  if (password.empty()) return Fail(ErrNeedPassword);
  auto salt = Base64Decode(e.Salt);
  auto wrapped = Base64Decode(e.Key);
  if (!salt || !wrapped || wrapped->size() < crypto::kNonceSize + crypto::kTagSize)
    return Fail(ErrDamaged);
  if (e.Iter < kMinIterations || e.Iter > kMaxIterations) return Fail(ErrDamaged);
  VW_ASSIGN(crypto::SecretKey kek, passwordKey(password, *salt, static_cast<int>(e.Iter)));
  std::string master;
  if (!unwrapMasterKey(kek, *wrapped, master)) return Fail(ErrWrongPassword);
  r->setMaster(master);
  crypto::Cleanse(master.data(), master.size());
  return r;
}

Status Repo::ChangePassword(std::string_view newPassword) {
  if (!cfg_.Enc || !keys_) return Fail("this backup is not encrypted");
  if (newPassword.empty()) return Fail("password cannot be empty");
  VW_ASSIGN(Encryption e, sealMaster(newPassword, keys_->master));
  Config next = cfg_;
  next.Enc = std::move(e);
  VW_TRY(writeAtomic(configPath(dir_), EncodeConfig(next), ReplaceMode::kKeepOld));
  cfg_ = std::move(next);
  return Ok();
}

std::string Repo::dataDir() const { return winpath::Join(dir_, "data"); }

std::string Repo::pointsDir() const { return winpath::Join(dir_, "points"); }

std::string Repo::blobPath(std::string_view idHex) const {
  return winpath::Join({dir_, "data", idHex.substr(0, 2), idHex});
}

BlobId Repo::BlobID(std::string_view chunk) const {
  BlobId id;
  id.bytes = keys_ ? crypto::HmacSha256(keys_->identifier.view(), chunk) : crypto::Sha256(chunk);
  return id;
}

Result<Encoded> Repo::encode(std::string_view data, bool compress, std::string_view assoc) const {
  Encoded out;
  std::string deflated;
  std::string_view payload = data;
  if (compress && data.size() > kMinCompress) {
    // Kept only when strictly below 97 % of the data (integer arithmetic).
    const size_t limit = data.size() * 97 / 100;
    if (compress::DeflateRawBelow(data, limit, deflated)) {
      payload = deflated;
      out.Compressed = true;
    }
  }
  uint8_t flags = out.Compressed ? kFlagDeflated : 0;
  if (!keys_) {
    out.Bytes.resize(kHeader + payload.size());
    std::memcpy(out.Bytes.data(), kMagic, 3);
    out.Bytes[3] = static_cast<char>(flags);
    std::memcpy(out.Bytes.data() + kHeader, payload.data(), payload.size());
    return out;
  }
  flags |= kFlagEncrypted;
  out.Bytes.resize(kHeader + crypto::kNonceSize + payload.size() + crypto::kTagSize);
  char* p = out.Bytes.data();
  std::memcpy(p, kMagic, 3);
  p[3] = static_cast<char>(flags);
  VW_TRY(SecureRandom(p + kHeader, crypto::kNonceSize));
  VW_TRY(crypto::GcmSeal(keys_->encryption, reinterpret_cast<const uint8_t*>(p + kHeader), payload,
                         assoc, p + kHeader + crypto::kNonceSize));
  return out;
}

Result<std::string> Repo::decode(std::string_view framed, std::string_view assoc) const {
  if (framed.size() < kHeader || std::memcmp(framed.data(), kMagic, 3) != 0)
    return Fail(ErrDamaged);
  const auto flags = static_cast<uint8_t>(framed[3]);
  std::string plain;
  std::string_view payload;
  if (flags & kFlagEncrypted) {
    if (!keys_) return Fail(ErrNeedPassword);
    std::string_view rest = framed.substr(kHeader);
    if (rest.size() < crypto::kNonceSize + crypto::kTagSize) return Fail(ErrDamaged);
    if (!crypto::GcmOpen(keys_->encryption, reinterpret_cast<const uint8_t*>(rest.data()),
                         rest.substr(crypto::kNonceSize), assoc, plain))
      return Fail(ErrDamaged);
    payload = plain;
  } else {
    // A plain file in an encrypted repository is not authentic.
    if (keys_) return Fail(ErrDamaged);
    payload = framed.substr(kHeader);
  }
  if (flags & kFlagDeflated) {
    auto inflated = compress::InflateRaw(payload, compress::kInflateCap);
    if (!inflated) return Fail(ErrDamaged);
    return std::move(*inflated);
  }
  if (payload.data() == plain.data()) return plain;
  return std::string(payload);
}

Result<PutResult> Repo::PutBlob(const BlobId& id, std::string_view chunk, bool compress) const {
  const std::string hex = id.Hex();
  VW_ASSIGN(Encoded enc, encode(chunk, compress, hex));
  const std::string path = blobPath(hex);
  VW_TRY(fsys::fs().MkdirAll(winpath::Parent(path), 0755));
  VW_TRY(writeAtomic(path, enc.Bytes, ReplaceMode::kExistingIsWritten));
  return PutResult{static_cast<int64_t>(enc.Bytes.size()), enc.Compressed};
}

Result<std::string> Repo::GetBlob(std::string_view idHex) const {
  // Anything but a well-formed identifier could name a path outside "data".
  if (idHex.size() != 64 || !BlobId::FromHex(idHex)) return Fail(ErrDamaged);
  auto framed = fsys::ReadWholeFile(blobPath(idHex));
  if (!framed) {
    if (fsys::IsNotExist(framed.error()))
      return Fail("a data block is missing (" + std::string(idHex.substr(0, 12)) + "\u2026)");
    return Fail(framed.error());
  }
  VW_ASSIGN(std::string data, decode(*framed, idHex));
  BlobId got = BlobID(data);
  char hex[64];
  got.HexTo(hex);
  if (std::string_view(hex, 64) != idHex) return Fail(ErrDamaged);
  return data;
}

bool Repo::HasBlob(const BlobId& id) const {
  return fsys::fs().Stat(blobPath(id.Hex())).has_value();
}

}  // namespace vw::repo
