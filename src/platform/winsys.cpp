#include "platform/winsys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/encoding.h"
#include "base/random.h"
#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/pathmap.h"

namespace vw::platform {

const char* const kDataDirSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
const Error ErrPasswordDamaged = Error::Fixed("stored password is damaged");
const Error ErrPasswordOtherMachine =
    Error::Fixed("stored password cannot be read on this computer; please enter it again");

namespace {

// ---- host files of the stand-ins (the machine's state folder) ----

Status hostMkdirAll(const std::string& dir) {
  // The recursion ends at the root, at an empty name or at the first ancestor that exists, then
  // creates the missing folders from the top down.
  if (dir.empty() || dir == "/") return Ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return Ok();
  auto pos = dir.find_last_of('/');
  if (pos != std::string::npos && pos > 0) VW_TRY(hostMkdirAll(dir.substr(0, pos)));
  // EEXIST counts as success because another thread or process may create the folder between the
  // stat and this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail("cannot create " + dir + ": " + std::strerror(errno));
  return Ok();
}

// Works on host paths with forward slashes: "/a/b" gives "/a", "/a" gives "/", and a bare "a"
// gives ".".
std::string hostDirOf(const std::string& p) {
  auto pos = p.find_last_of('/');
  if (pos == std::string::npos) return ".";
  return pos == 0 ? "/" : p.substr(0, pos);
}

Result<std::string> hostRead(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file gets kErrFileNotFound. machineKey relies on this: a key file that exists
  // but can't be opened must not look absent.
  if (fd < 0) return Fail(Error::System(errno == ENOENT ? kErrFileNotFound : kErrAccessDenied,
                                        "cannot read " + p + ": " + std::strerror(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail("cannot read " + p + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes a temporary sibling and links or renames it into place. With
// noReplace an existing file wins (and is no error).
Status hostWrite(const std::string& p, std::string_view data, mode_t mode, bool noReplace) {
  VW_TRY(hostMkdirAll(hostDirOf(p)));
  VW_ASSIGN(std::string suffix, RandHex(8));
  // The temporary file lies in the target's own folder because link and rename work only within
  // one file system.
  std::string tmp = p + "." + suffix + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail("cannot write " + p + ": " + std::strerror(errno));
  bool ok = true;
  std::string_view rest = data;
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data is flushed before the file gets its final name, so a crash should not leave that name
  // on unwritten content.
  ok = ok && ::fsync(fd) == 0;
  int e = errno;
  ok = ::close(fd) == 0 && ok;
  if (ok) {
    if (noReplace) {
      // link fails with EEXIST instead of replacing, so the first writer wins even between
      // processes. The loser's data is dropped, and a caller that needs the winning content must
      // read the file again, as machineKey does.
      ok = ::link(tmp.c_str(), p.c_str()) == 0 || errno == EEXIST;
      e = errno;
      ::unlink(tmp.c_str());
    } else {
      ok = ::rename(tmp.c_str(), p.c_str()) == 0;
      e = errno;
    }
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail("cannot write " + p + ": " + std::strerror(e));
  }
  return Ok();
}

// ---- machine-scope data protection ----

constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr unsigned char kBlobVersion = 1;
// Authenticated with each blob but not stored in it. Changing this text, even by one byte, makes
// every existing "dp:" password fail to open.
constexpr char kBlobAAD[] = "vaultwick machine-scope data protection";

std::mutex g_keyMu;  // serialises the first creation of the key file

// Returns the 32-byte key, creating it only when the file is absent and create is true.
Result<std::string> machineKey(bool create) {
  std::string path = CurrentMachine()->machineKey;
  std::lock_guard<std::mutex> lk(g_keyMu);
  auto key = hostRead(path);
  if (!key && key.error().code() == kErrFileNotFound && create) {
    VW_ASSIGN(std::string fresh, RandomBytes(kKeyLen));
    VW_TRY(hostWrite(path, fresh, 0600, /*noReplace=*/true));
    // Read back rather than using fresh: if another process placed its key first, both must go on
    // with the one on disk.
    key = hostRead(path);
  }
  if (!key) return Fail(key.error());
  // The cipher reads 32 bytes from key.data() without being told a length, so a shorter key would
  // be read past its end.
  if (key->size() != kKeyLen) return Fail("the machine key " + path + " is damaged");
  return key;
}

// Frees the context on every return path. A failed allocation leaves p null, which the "c.p &&" at
// the head of each call chain catches and EVP_CIPHER_CTX_free accepts.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// Builds version, nonce, ciphertext and tag in one buffer. GCM doesn't pad, so a 5-byte password
// gives 1 + 12 + 5 + 16 = 34 bytes.
Result<std::string> seal(const std::string& key, std::string_view plain) {
  std::string blob(1 + kNonceLen + plain.size() + kTagLen, '\0');
  blob[0] = static_cast<char>(kBlobVersion);
  // A fresh nonce for each call: GCM loses its protection if a nonce repeats under the same key.
  VW_TRY(SecureRandom(blob.data() + 1, kNonceLen));
  auto* u = reinterpret_cast<unsigned char*>(blob.data());
  CipherCtx c;
  int len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, then key and nonce. The
  // update with a null output feeds kBlobAAD, which must precede the text, and the tag exists only
  // after the final call.
  bool ok = c.p && EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), u + 1) == 1 &&
            EVP_EncryptUpdate(c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(kBlobAAD),
                              sizeof kBlobAAD - 1) == 1 &&
            EVP_EncryptUpdate(c.p, u + 1 + kNonceLen, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.p, u + 1 + kNonceLen + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagLen, u + 1 + kNonceLen + plain.size()) == 1;
  if (!ok) return Fail("data protection failed");
  return blob;
}

Result<std::string> unseal(const std::string& key, std::string_view blob) {
  // The shortest valid blob is 29 bytes, an empty text. This check also keeps the subtraction
  // below from wrapping around.
  if (blob.size() < 1 + kNonceLen + kTagLen || static_cast<unsigned char>(blob[0]) != kBlobVersion)
    return Fail("unknown blob");
  // A 34-byte blob gives n = 5, so the ciphertext starts at offset 13 and the tag at 18.
  size_t n = blob.size() - 1 - kNonceLen - kTagLen;
  auto* u = reinterpret_cast<const unsigned char*>(blob.data());
  std::string plain(n, '\0');
  std::string tag(blob.substr(1 + kNonceLen + n));
  CipherCtx c;
  int len = 0;
  // Mirrors seal with the same nonce length and kBlobAAD. The expected tag is set before the final
  // call, which compares it; until that succeeds, plain holds unverified bytes and must not be
  // returned.
  bool ok = c.p && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), u + 1) == 1 &&
            EVP_DecryptUpdate(c.p, nullptr, &len, reinterpret_cast<const unsigned char*>(kBlobAAD),
                              sizeof kBlobAAD - 1) == 1 &&
            EVP_DecryptUpdate(c.p, reinterpret_cast<unsigned char*>(plain.data()), &len, u + 1 + kNonceLen,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.p, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) return Fail("blob does not open");
  return plain;
}

// ---- the access lists recorded by setDACL ----

std::mutex g_aclMu;  // guards the state folder's acl.json

std::string aclFile() { return CurrentMachine()->stateDir + "/acl.json"; }

// Spellings of one path that differ in ASCII case share an entry, so setDACL and RecordedDACL must
// both use this key.
std::string aclKey(const std::string& path) { return ToLowerAscii(winpath::Clean(path)); }

// Walks the tree depth first and stops at the first failure, leaving the modes already changed as
// they are.
Status applyOwnerOnly(const std::string& path) {
  VW_ASSIGN(FileInfo fi, fs().Lstat(path));
  // Links are neither changed nor followed, which keeps the walk inside the tree and out of link
  // loops.
  if (fi.isLink) return Ok();
  if (!fi.isDir) return fs().Chmod(path, 0600);
  VW_TRY(fs().Chmod(path, 0700));
  VW_ASSIGN(auto entries, fs().ReadDir(path));
  for (const auto& e : entries) VW_TRY(applyOwnerOnly(winpath::Join(path, e.name)));
  return Ok();
}

std::string exeDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return hostDirOf(std::string(buf, static_cast<size_t>(n)));
}

bool isDirHost(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string systemFolder() { return winpath::Join(SystemRoot(), "System32"); }

}  // namespace

std::string dataDir() {
  std::string dir = Getenv("QMB_DATA").value_or("");
  if (dir.empty()) {
    std::string pd = Getenv("ProgramData").value_or("");
    if (pd.empty()) pd = "C:\\ProgramData";
    dir = winpath::Join(pd, "Vaultwick");
  }
  (void)fs().MkdirAll(dir, 0700);
  return dir;
}

void secureDataDir() { (void)setDACL(dataDir(), kDataDirSDDL, true); }

Status setDACL(const std::string& path, const std::string& sddl, bool isProtected) {
  VW_ASSIGN(SecurityDescriptor sd, ParseSDDL(sddl));
  if (!sd.dacl) return Fail(Error::System(1336, "the security descriptor has no access list"));
  // Modes change before anything is recorded, so a path that can't be changed gets no new entry in
  // acl.json.
  VW_TRY(applyOwnerOnly(path));
  Json aces = Json::array();
  for (const auto& a : sd.dacl->aces)
    aces.push_back(Json{{"type", a.type}, {"flags", a.flags}, {"rights", a.rights}, {"sid", a.sid}});
  // Held from the read to the write; otherwise two threads could each add an entry and the later
  // write would drop the other's.
  std::lock_guard<std::mutex> lk(g_aclMu);
  Json all = Json::object();
  if (auto old = hostRead(aclFile())) {
    if (auto parsed = ParseJSON(*old); parsed && parsed->is_object()) all = *parsed;
  }
  all[aclKey(path)] = Json{{"path", path}, {"sddl", sddl}, {"protected", isProtected}, {"dacl", aces}};
  return hostWrite(aclFile(), DumpJSON(all, 2), 0600, false);
}

std::optional<Json> RecordedDACL(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_aclMu);
  auto text = hostRead(aclFile());
  if (!text) return std::nullopt;
  auto parsed = ParseJSON(*text);
  if (!parsed || !parsed->is_object() || !parsed->contains(aclKey(path))) return std::nullopt;
  return (*parsed)[aclKey(path)];
}

std::string ToolsDir() {
  // std::getenv reads only the process's own environment, unlike Getenv, which also consults the
  // simulated machine's. A value that isn't an existing folder is passed over.
  if (const char* d = std::getenv("VW_TOOLS_DIR"); d && *d && isDirHost(d)) return d;
  std::string exe = exeDir();
  if (exe.empty()) return "";
  for (const char* rel : {"/tools", "/bin/tools", "/../bin/tools"}) {
    std::string p = exe + rel;
    if (isDirHost(p)) return p;
  }
  return "";
}

Status PlaceStandIn(const std::string& winPath, const std::string& tool) {
  std::string tools = ToolsDir();
  if (tools.empty()) return Ok();
  std::string target = tools + "/" + tool;
  // A tool that isn't built or isn't executable counts as success, so a caller can't take Ok as
  // proof that the link exists.
  if (::access(target.c_str(), X_OK) != 0) return Ok();
  VW_ASSIGN(std::string link, HostPath(winPath));
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n > 0 && std::string(buf, static_cast<size_t>(n)) == target) return Ok();
  struct stat st;
  // readlink fails on anything but a link, so an existing entry here is a real file or folder and
  // stays. A link to another target falls through and is replaced.
  if (n < 0 && ::lstat(link.c_str(), &st) == 0) return Ok();  // a real program stands there
  VW_TRY(hostMkdirAll(hostDirOf(link)));
  VW_ASSIGN(std::string suffix, RandHex(8));
  // Renaming a finished link over the old one means a program starting meanwhile finds one or the
  // other, never a gap.
  std::string tmp = link + "." + suffix + ".tmp";
  if (::symlink(target.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail("cannot place " + winPath + ": " + std::strerror(e));
  }
  return Ok();
}

std::string powershell() {
  std::string p = winpath::Join({systemFolder(), "WindowsPowerShell", "v1.0", "powershell.exe"});
  (void)PlaceStandIn(p, "powershell");
  return p;
}

std::string cmdExe() {
  std::string p = winpath::Join(systemFolder(), "cmd.exe");
  (void)PlaceStandIn(p, "cmd");
  return p;
}

// PowerShell reading commands from standard input ends a multi-line block at an empty line, so
// blank lines are dropped inside the braces and one is added after them. "a\n\nb" becomes "& {",
// "a", "b", "}", an empty line and "exit".
std::string psInput(std::string_view script) {
  std::string noCR;
  for (char c : script)
    if (c != '\r') noCR += c;
  std::vector<std::string> kept;
  for (auto& line : Split(noCR, "\n"))
    if (!TrimSpace(line).empty()) kept.push_back(line);
  return "& {\r\n" + Join(kept, "\r\n") + "\r\n}\r\n\r\nexit\r\n";
}

RunOutput runPS(const Context& ctx, std::string_view script) {
  ProcessSpec proc;
  proc.program = powershell();
  proc.argv0 = "powershell.exe";
  // The final "-" makes PowerShell take its commands from standard input, so the script needs no
  // command-line quoting.
  proc.args = {"-NoProfile", "-NonInteractive", "-Command", "-"};
  proc.input = psInput(script);
  RunOutput out = RunProcess(ctx, proc);
  out.output = TrimSpace(out.output);
  return out;
}

RunOutput runCommand(const Context& ctx, const std::string& line) {
  // Windows hands cmd.exe the raw line "cmd.exe /C <line>"; the stand-in
  // gets the same text as its arguments "/C" and the line, unsplit.
  ProcessSpec proc;
  proc.program = cmdExe();
  proc.argv0 = "cmd.exe";
  proc.args = {"/C", line};
  RunOutput out = RunProcess(ctx, proc);
  out.output = TrimSpace(out.output);
  return out;
}

std::string systemDrive() {
  std::string v = Getenv("SystemDrive").value_or("");
  // "d:" gives "D:", while "D:\" has three characters and falls back to "C:".
  if (v.size() == 2) return ToUpperAscii(v);
  return "C:";
}

std::string computerName() { return CurrentMachine()->computerName; }

std::string firstLine(std::string_view text) {
  // Trimming first skips leading blank lines, which would otherwise make the result empty.
  std::string s = TrimSpace(text);
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return TrimSpace(Utf8Cut(s, 200));
}

Result<std::string> protect(std::string_view password) {
  // No password is stored as an empty string, without creating a key file.
  if (password.empty()) return std::string();
  VW_ASSIGN(std::string key, machineKey(/*create=*/true));
  VW_ASSIGN(std::string blob, seal(key, password));
  return "dp:" + Base64Encode(blob);
}

Result<std::string> unprotect(std::string_view stored) {
  if (stored.empty()) return std::string();
  if (HasPrefix(stored, "b64:")) return Base64Decode(stored.substr(4));
  if (HasPrefix(stored, "dp:")) {
    auto blob = Base64Decode(stored.substr(3));
    if (!blob || blob->empty()) return Fail(ErrPasswordDamaged);
    // Never creates a key here: a new one could not open an existing blob.
    auto key = machineKey(/*create=*/false);
    if (!key) return Fail(ErrPasswordOtherMachine);
    auto plain = unseal(*key, *blob);
    // A wrong key and altered bytes both fail the tag check and can't be told apart, so both ask
    // for the password again.
    if (!plain) return Fail(ErrPasswordOtherMachine);
    return plain;
  }
  return Fail(ErrPasswordDamaged);
}

}  // namespace vw::platform
