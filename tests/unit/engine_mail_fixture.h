// A real mail server for the e-mail tests: tests/support/smtp_server.py
// (aiosmtpd under Debian's /usr/bin/python3) with its plain, STARTTLS and
// implicit-TLS listeners on loopback, under a certificate authority that the
// test makes itself; plus a simulated computer ("OFFICE-PC") whose data
// folder and machine key lie in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/machine.h"

extern char** environ;

namespace vw::engine::testing {

// ---- A certificate authority of the test's own ------------------------------

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// value is in OpenSSL's configuration syntax, where "critical," marks the extension as critical.
// The context names issuer and subject because "hash" is computed from the subject's key and
// "keyid" is taken from the issuer's certificate. A failed ASSERT leaves this helper but not its
// caller.
inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuerKey (self-signed when issuer is
// null), with the given extensions.
inline X509Ptr makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial,
                        const std::vector<std::pair<int, const char*>>& exts) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  // Valid from an hour ago, so that a slightly slow clock accepts it, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7L * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate takes its own subject as issuer, so the name has to be complete by
  // now. The public key must also be set before the extensions, because "hash" reads it.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  for (const auto& [nid, value] : exts) addExt(x.get(), issuer ? issuer : x.get(), nid, value);
  // Signing comes last, since the signature covers everything set above. EXPECT is used because
  // ASSERT cannot return from a function with a result.
  EXPECT_GT(X509_sign(x.get(), issuerKey, EVP_sha256()), 0);
  return x;
}

inline void writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
}

// Writes ca.pem (the test's root), server.pem/server.key (localhost,
// 127.0.0.1, ::1) and wrong.pem/wrong.key (mail.example.invalid) into dir.
inline void MakeTestCerts(const std::string& dir) {
  PKeyPtr caKey(EVP_EC_gen("P-256"));
  ASSERT_TRUE(caKey);
  X509Ptr ca = makeCert(caKey.get(), "Vaultwick Test CA", nullptr, caKey.get(), 1,
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
  // The authority's private key is not written out; it is gone when this function returns.
  writePEM(dir + "/ca.pem", ca.get(), nullptr);
  struct Leaf {
    const char* file;
    const char* cn;
    const char* san;
  };
  // The root has serial 1, so the leaves get 2 and 3 and no number is used twice under this
  // issuer.
  long serial = 2;
  // Both leaves come from the same root, so a client that trusts ca.pem and connects to localhost
  // can object to "wrong" by its name, not by its issuer.
  for (const Leaf& l : {Leaf{"server", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1"},
                        Leaf{"wrong", "mail.example.invalid", "DNS:mail.example.invalid"}}) {
    PKeyPtr key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key);
    X509Ptr cert = makeCert(key.get(), l.cn, ca.get(), caKey.get(), serial++,
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, l.san},
                             {NID_authority_key_identifier, "keyid"}});
    writePEM(dir + "/" + l.file + ".pem", cert.get(), nullptr);
    writePEM(dir + "/" + l.file + ".key", nullptr, key.get());
  }
}

// ---- The mail server process ------------------------------------------------

class MailServer {
 public:
  // Makes the certificates in dir, starts the server and waits for its
  // ports. Fails the test when it does not come up.
  void Start(const std::string& dir) {
    dir_ = dir;
    MakeTestCerts(dir);
    log_ = dir + "/smtp.jsonl";
    std::string script = std::string(VW_SOURCE_DIR) + "/tests/support/smtp_server.py";
    std::vector<std::string> args = {"/usr/bin/python3", script,
                                     "--log", log_,
                                     "--cert", dir + "/server.pem", "--key", dir + "/server.key",
                                     "--wrong-cert", dir + "/wrong.pem", "--wrong-key", dir + "/wrong.key"};
    // in feeds the server's standard input and out carries its standard output. The write end of
    // in stays open in stdin_ for as long as the server is to run.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These actions run in the child in this order. Closing in[1] there matters: a child holding
    // the write end of its own input would not see end of file when Stop closes the parent's.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, (dir + "/smtp.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up the child's ends; with out[1] still open here, read would not report end
    // of file after the server died.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    ASSERT_EQ(rc, 0) << "cannot start /usr/bin/python3";

    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for one full line with the ports. The poll of 200 ms lets the deadline be checked
    // while the server is silent, and end of file ends the wait early.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    // A timeout or an early exit leaves an empty or partial line, which does not parse as an
    // object; the server's error output then goes into the failure message.
    auto ports = ParseJSON(line);
    ASSERT_TRUE(ports && ports->is_object()) << "mail server did not start: " << readFile(dir + "/smtp.stderr");
    for (auto& [name, port] : ports->items()) ports_[name] = port.get<int>();
  }

  // Closing standard input tells the server to end. It then has about two seconds, 100 polls of 20
  // ms, before it is killed; either way waitpid collects it, so no zombie stays. A second call
  // does nothing, as both members have been reset.
  void Stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ <= 0) return;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  bool Ready() const { return !ports_.empty(); }
  // Throws std::out_of_range for a name the server did not report. Check Ready first, since a
  // failed ASSERT in Start does not end the calling test.
  int Port(const std::string& name) const { return ports_.at(name); }
  std::string CAFile() const { return dir_ + "/ca.pem"; }

  // Every record the server wrote, in order; only those of one event when
  // given.
  std::vector<Json> Records(const std::string& event = {}) const {
    // Reads the file afresh on each call, so records written since the last call appear. Lines
    // that do not parse are skipped.
    std::vector<Json> out;
    std::istringstream in(readFile(log_));
    for (std::string line; std::getline(in, line);) {
      auto j = ParseJSON(line);
      if (j && (event.empty() || (*j)["event"] == event)) out.push_back(*j);
    }
    return out;
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string dir_, log_;
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::map<std::string, int> ports_;
};

// A received message split into its header lines (unfolded) and its body.
struct ReceivedMail {
  std::vector<std::string> rawHeaderLines;  // as sent, folding kept
  std::vector<std::pair<std::string, std::string>> headers;  // unfolded
  std::vector<std::string> bodyLines;

  static ReceivedMail Parse(const std::string& data) {
    ReceivedMail m;
    size_t pos = 0;
    bool inBody = false;
    while (pos < data.size()) {
      size_t end = data.find("\r\n", pos);
      if (end == std::string::npos) end = data.size();
      std::string line = data.substr(pos, end - pos);
      pos = end + 2;
      if (inBody) {
        m.bodyLines.push_back(line);
        continue;
      }
      if (line.empty()) {
        inBody = true;
        continue;
      }
      m.rawHeaderLines.push_back(line);
      // A line starting with white space continues the header before it. Just the CRLF is removed;
      // the white space stays in the value.
      if ((line[0] == ' ' || line[0] == '\t') && !m.headers.empty()) {
        m.headers.back().second += line;
      } else {
        auto colon = line.find(": ");
        m.headers.emplace_back(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
      }
    }
    return m;
  }

  // Names are compared with case and the first match wins. The marker text keeps an absent header
  // apart from an empty one.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "<missing>";
  }
};

// The text of a header value whose encoded words ("=?UTF-8?B?...?=",
// separated by white space) are decoded; each word's length is checked.
inline std::string DecodeEncodedWords(const std::string& value, size_t* longestWord = nullptr) {
  if (!HasPrefix(value, "=?")) return value;
  std::string out;
  size_t pos = 0;
  while (pos < value.size()) {
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    if (pos >= value.size()) break;
    // The search starts after the ten characters of "=?UTF-8?B?". For "=?UTF-8?B?SGk=?=" it finds
    // the end at 14, the word is 16 long, and the four characters in between decode to "Hi".
    size_t end = value.find("?=", pos + 10);
    if (end == std::string::npos) return "<bad encoded word>";
    std::string word = value.substr(pos, end + 2 - pos);
    // Raised but not reset here, so the caller has to set a start value.
    if (longestWord) *longestWord = std::max(*longestWord, word.size());
    if (!HasPrefix(word, "=?UTF-8?B?")) return "<bad encoded word>";
    auto text = Base64Decode(word.substr(10, word.size() - 12));
    if (!text) return "<bad base64>";
    out += *text;
    pos = end + 2;
  }
  return out;
}

}  // namespace vw::engine::testing
