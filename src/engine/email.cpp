#include "engine/email.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "base/encoding.h"
#include "base/text.h"
#include "base/timeval.h"
#include "platform/tcp.h"
#include "platform/winsys.h"

namespace vw::engine {

namespace {

using Steady = std::chrono::steady_clock;

// ---- Message text -------------------------------------------------------

// RFC 2047 allows 75 characters per encoded word: "=?UTF-8?B?" and "?="
// leave 63 for base64, that is 45 bytes of text (a multiple of 3, so no
// word carries padding in its middle).
constexpr size_t kEncodedWordBytes = 45;

bool hasCharAbove126(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) > 126; });
}

bool isControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Header text as it is sent: control characters (line breaks above all)
// become blanks so that nothing can start a header of its own; text with a
// character above 126 becomes encoded words, folded onto continuation
// lines when one word would pass the length limit.
std::string headerText(std::string_view text) {
  std::string clean = Utf8Valid(text);
  for (char& c : clean) {
    if (isControl(c)) c = ' ';
  }
  if (!hasCharAbove126(clean)) return clean;
  std::string out;
  std::string_view rest = clean;
  while (!rest.empty()) {
    std::string_view piece = Utf8Cut(rest, kEncodedWordBytes);
    if (piece.empty()) piece = rest.substr(0, std::min(rest.size(), kEncodedWordBytes));
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64Encode(piece) + "?=";
    rest.remove_prefix(piece.size());
  }
  return out;
}

// "Mon, 02 Jan 2006 15:04:05 -0700"
std::string mailDate(const Time& t) {
  int off = t.Offset();
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d%02d", sign, off / 3600, (off / 60) % 60);
  return t.Format("%a, %d %b %Y %H:%M:%S ") + zone;
}

std::string buildMessage(std::string_view subject, std::string_view body, const std::string& sender,
                         const std::vector<std::string>& to, const Time& date) {
  std::string m;
  m += "From: " + headerText(kMailDisplayName) + " <" + sender + ">\r\n";
  m += "To: " + Join(to, ", ") + "\r\n";
  m += "Subject: " + headerText(subject) + "\r\n";
  m += "Date: " + mailDate(date) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/html; charset=UTF-8\r\n";
  m += "Content-Transfer-Encoding: base64\r\n";
  m += "\r\n";
  std::string b64 = Base64Encode(body);
  for (size_t i = 0; i < b64.size(); i += 76) {
    m.append(b64, i, 76);
    m += "\r\n";
  }
  return m;
}

// An address goes into MAIL FROM, RCPT TO and the headers as it is, so
// anything that could end a line or the angle brackets is refused.
bool addressAllowed(std::string_view a) {
  return std::none_of(a.begin(), a.end(), [](char c) { return isControl(c) || c == '<' || c == '>'; });
}

// The address in an error sentence, its control characters written out.
std::string quoteAddress(std::string_view a) {
  std::string out;
  for (char c : a) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '"' || c == '\\') (out += '\\') += c;
    else if (isControl(c)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else out += c;
  }
  return out;
}

bool isLocalHost(std::string_view host) {
  return EqualFoldAscii(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

// The computer's name in lower case as the EHLO argument, with every
// character that cannot stand in a host name replaced.
std::string ehloName() {
  std::string n = ToLowerAscii(platform::computerName());
  for (char& c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) c = '-';
  }
  return n.empty() ? "localhost" : n;
}

// The reason of the newest OpenSSL error, "unknown error" when none.
std::string sslReason() {
  unsigned long e = ERR_peek_last_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  return r ? r : "unknown error";
}

// ---- Connection ------------------------------------------------------------

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;

Result<SSLCtxPtr> makeTLSContext(const MailOptions& opts) {
  SSLCtxPtr c(SSL_CTX_new(TLS_client_method()));
  if (!c) return Fail("cannot set up TLS: " + sslReason());
  SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
  int ok = opts.caFile.empty() ? SSL_CTX_set_default_verify_paths(c.get())
                               : SSL_CTX_load_verify_locations(c.get(), opts.caFile.c_str(), nullptr);
  if (ok != 1) return Fail("cannot load the trusted certificates: " + sslReason());
  return c;
}

// One TCP connection, plain or TLS, whose every wait ends at the deadline
// or with the context. TLS runs over memory buffers so that all socket I/O
// is ours: non-blocking, without SIGPIPE, under the same waits.
class Conn {
 public:
  explicit Conn(const Context& ctx) : sock_(ctx) {}
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void setDeadline(Steady::time_point d, std::string timeoutText) {
    sock_.SetDeadline(d, std::move(timeoutText));
  }

  Status dial(const std::string& host, int port) { return sock_.Dial(host, port); }
  // TLS over the connection; the certificate must chain to sctx's roots and
  // name host.
  Status handshake(SSL_CTX* sctx, const std::string& host);
  bool isTLS() const { return tls_; }

  Status writeAll(std::string_view data);
  Result<std::string> readLine();
  void close();

 private:
  Status sockRead(std::string& into);
  Status flushTLS();
  Status feedTLS();
  Status fill();
  std::string tlsFailure(const std::string& host) const;

  static constexpr size_t kMaxLine = 64 * 1024;

  platform::TcpStream sock_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;  // owned by ssl_: bytes from the server
  BIO* wbio_ = nullptr;  // owned by ssl_: bytes for the server
  bool tls_ = false;
  std::string in_;  // received (and decrypted) bytes not yet consumed
};

Status Conn::sockRead(std::string& into) {
  auto st = sock_.ReadSome(into);
  if (!st && Is(st.error(), platform::ErrPeerClosed)) return Fail("the email server closed the connection");
  return st;
}

Status Conn::flushTLS() {
  char buf[16 * 1024];
  while (BIO_ctrl_pending(wbio_) > 0) {
    int n = BIO_read(wbio_, buf, sizeof buf);
    if (n <= 0) break;
    VW_TRY(sock_.WriteAll(std::string_view(buf, static_cast<size_t>(n))));
  }
  return Ok();
}

Status Conn::feedTLS() {
  std::string raw;
  VW_TRY(sockRead(raw));
  if (BIO_write(rbio_, raw.data(), static_cast<int>(raw.size())) != static_cast<int>(raw.size())) {
    return Fail("cannot buffer the secure connection's data");
  }
  return Ok();
}

std::string Conn::tlsFailure(const std::string& host) const {
  long v = SSL_get_verify_result(ssl_);
  if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return "the server's certificate is not valid for " + host;
  }
  if (v != X509_V_OK) {
    return std::string("the server's certificate is not trusted (") + X509_verify_cert_error_string(v) + ")";
  }
  return "TLS handshake failed: " + sslReason();
}

Status Conn::handshake(SSL_CTX* sctx, const std::string& host) {
  // Bytes that came in the clear before the handshake are not the server's
  // encrypted words: drop them rather than read them as if they were.
  in_.clear();
  ssl_ = SSL_new(sctx);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  if (!ssl_ || !rbio_ || !wbio_) {
    if (rbio_) BIO_free(rbio_);
    if (wbio_) BIO_free(wbio_);
    rbio_ = wbio_ = nullptr;
    return Fail("cannot set up TLS: " + sslReason());
  }
  BIO_set_mem_eof_return(rbio_, -1);
  BIO_set_mem_eof_return(wbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);

  in6_addr ip{};
  bool isIP = inet_pton(AF_INET, host.c_str(), &ip) == 1 || inet_pton(AF_INET6, host.c_str(), &ip) == 1;
  if (isIP) {
    // An address is matched against the certificate's IP entries; SNI
    // carries names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1) {
      return Fail("cannot set up TLS: " + sslReason());
    }
  } else {
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl_, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) {
      return Fail("cannot set up TLS: " + sslReason());
    }
  }
  SSL_set_connect_state(ssl_);
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    // Whatever TLS wrote (also an alert after a failure) goes out first.
    auto flushed = flushTLS();
    if (r == 1) {
      VW_TRY(flushed);
      break;
    }
    if (e == SSL_ERROR_WANT_READ) {
      VW_TRY(flushed);
      VW_TRY(feedTLS());
      continue;
    }
    return Fail(tlsFailure(host));
  }
  if (SSL_get_verify_result(ssl_) != X509_V_OK) return Fail(tlsFailure(host));
  tls_ = true;
  return Ok();
}

Status Conn::fill() {
  if (!ssl_) return sockRead(in_);
  for (;;) {
    char buf[16 * 1024];
    ERR_clear_error();
    int r = SSL_read(ssl_, buf, sizeof buf);
    int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    VW_TRY(flushTLS());
    if (r > 0) {
      in_.append(buf, static_cast<size_t>(r));
      return Ok();
    }
    if (e == SSL_ERROR_WANT_READ) {
      VW_TRY(feedTLS());
      continue;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return Fail("the email server closed the connection");
    return Fail("secure connection error: " + sslReason());
  }
}

Status Conn::writeAll(std::string_view data) {
  if (!ssl_) return sock_.WriteAll(data);
  while (!data.empty()) {
    ERR_clear_error();
    int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
    int e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
    VW_TRY(flushTLS());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (e == SSL_ERROR_WANT_READ) {
      VW_TRY(feedTLS());
      continue;
    }
    return Fail("secure connection error: " + sslReason());
  }
  return Ok();
}

Result<std::string> Conn::readLine() {
  for (;;) {
    if (auto nl = in_.find('\n'); nl != std::string::npos) {
      std::string line = in_.substr(0, nl);
      in_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (in_.size() > kMaxLine) return Fail("the email server sent a line that is too long");
    VW_TRY(fill());
  }
}

void Conn::close() {
  if (ssl_) {
    if (tls_ && sock_.IsOpen()) {
      // A polite close_notify, sent only if the socket takes it at once.
      ERR_clear_error();
      SSL_shutdown(ssl_);
      char buf[1024];
      int n = BIO_read(wbio_, buf, sizeof buf);
      if (n > 0) sock_.TrySend(std::string_view(buf, static_cast<size_t>(n)));
    }
    SSL_free(ssl_);  // frees both BIOs
    ssl_ = nullptr;
    rbio_ = wbio_ = nullptr;
  }
  tls_ = false;
  sock_.Close();
}

// ---- SMTP dialogue -------------------------------------------------------

struct Reply {
  int code = 0;
  std::vector<std::string> lines;
  // "550 5.1.1 mailbox unavailable": the server's own words.
  std::string text() const {
    std::string t = std::to_string(code);
    for (const auto& l : lines) {
      if (!l.empty()) t += " " + l;
    }
    return t;
  }
};

bool threeDigits(std::string_view s) {
  if (s.size() < 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

Result<Reply> readReply(Conn& c) {
  Reply r;
  for (size_t i = 0;; ++i) {
    auto next = c.readLine();
    if (!next) return Fail(next.error());
    const std::string& line = *next;
    if (!threeDigits(line) || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      return Fail("the email server's answer is not SMTP: \"" + quoteAddress(Utf8Cut(line, 80)) + "\"");
    }
    int code = std::stoi(line.substr(0, 3));
    if (i == 0) r.code = code;
    else if (code != r.code) return Fail("the email server's answer is not SMTP: mixed reply codes");
    r.lines.push_back(line.size() > 4 ? line.substr(4) : "");
    if (line.size() <= 3 || line[3] == ' ') return r;
    if (i >= 1000) return Fail("the email server's answer is too long");
  }
}

Result<Reply> command(Conn& c, std::string_view line) {
  std::string out(line);
  out += "\r\n";
  VW_TRY(c.writeAll(out));
  return readReply(c);
}

// A command line already ended by CR LF, written as it is (no copy that
// would outlive the caller's wiping of a secret).
Result<Reply> rawCommand(Conn& c, std::string_view lineCRLF) {
  VW_TRY(c.writeAll(lineCRLF));
  return readReply(c);
}

// The reply when it has the wanted code, else the failure in the server's
// or the connection's own words.
Result<Reply> expect(Result<Reply> r, std::initializer_list<int> codes) {
  if (!r) return r;
  if (std::find(codes.begin(), codes.end(), r->code) == codes.end()) return Fail(r->text());
  return r;
}

// EHLO, else HELO; the extensions the server offers (none after HELO), by
// upper-case keyword.
Result<std::vector<std::string>> hello(Conn& c, const std::string& name) {
  auto r = expect(command(c, "EHLO " + name), {250});
  if (r) {
    std::vector<std::string> ext;
    for (size_t i = 1; i < r->lines.size(); ++i) {
      std::string kw = r->lines[i].substr(0, r->lines[i].find(' '));
      ext.push_back(ToUpperAscii(kw));
    }
    return ext;
  }
  VW_TRY(expect(command(c, "HELO " + name), {250}));
  return std::vector<std::string>{};
}

bool offers(const std::vector<std::string>& ext, std::string_view kw) {
  return std::find(ext.begin(), ext.end(), kw) != ext.end();
}

// The message with every line that starts with "." doubled, and the end
// of data.
std::string dotStuffed(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + 8);
  bool lineStart = true;
  for (char c : msg) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

Error wrapText(std::string text, const Error& cause) { return Error::WrapText(std::move(text), cause); }

// Clears a secret held in a string before it is freed.
struct Wipe {
  std::string& s;
  ~Wipe() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

}  // namespace

std::vector<std::string> splitAddrs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty() && cur.find('@') != std::string::npos) out.push_back(cur);
    cur.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ';' || c == ' ') flush();
    else cur += c;
  }
  flush();
  return out;
}

std::string mailServerAddress(const EmailSettings& s) {
  int port = s.Port == 0 ? 587 : s.Port;
  std::string host = s.Host.find(':') != std::string::npos ? "[" + s.Host + "]" : s.Host;
  return host + ":" + std::to_string(port);
}

Status checkMailSettings(const EmailSettings& s) {
  // What is needed, and addresses that cannot change the dialogue.
  const std::vector<std::string> to = splitAddrs(s.To);
  if (s.Host.empty() || to.empty()) return Fail("email settings are incomplete (server and To address are needed)");
  const std::string sender = s.From.empty() ? s.User : s.From;
  if (sender.find('@') == std::string::npos) return Fail("please enter the From email address");
  if (!addressAllowed(sender)) return Fail("the email address \"" + quoteAddress(sender) + "\" is not valid");
  for (const auto& r : to) {
    if (!addressAllowed(r)) return Fail("the email address \"" + quoteAddress(r) + "\" is not valid");
  }
  return Ok();
}

Status SendMail(std::string_view subject, std::string_view htmlBody, const EmailSettings& s,
                const Context& ctx, const MailOptions& opts) {
  VW_TRY(checkMailSettings(s));
  std::vector<std::string> to = splitAddrs(s.To);
  const std::string sender = s.From.empty() ? s.User : s.From;

  // The password.
  VW_ASSIGN(std::string password, platform::unprotect(s.PassEnc));
  Wipe wipePassword{password};

  // Address and message.
  const int port = s.Port == 0 ? 587 : s.Port;
  const std::string address = mailServerAddress(s);
  const std::string message = buildMessage(subject, htmlBody, sender, to, Time::NowLocal());
  const bool implicitTLS = s.Security == "ssl";
  const bool startTLS = s.Security == "starttls";

  SSLCtxPtr tlsCtx;
  if (implicitTLS || startTLS) {
    auto c = makeTLSContext(opts);
    if (!c) return Fail(wrapText("cannot connect to the email server " + address + ": " + c.error().message(), c.error()));
    tlsCtx = std::move(*c);
  }

  // Connect (and the TLS handshake of "ssl") within the connect limit.
  Conn conn(ctx);
  conn.setDeadline(Steady::now() + opts.connectTimeout, "connection timed out");
  {
    Status st = conn.dial(s.Host, port);
    if (st && implicitTLS) st = conn.handshake(tlsCtx.get(), s.Host);
    if (!st) {
      return Fail(wrapText("cannot connect to the email server " + address + ": " + st.error().message(), st.error()));
    }
  }

  // One limit over the whole dialogue.
  conn.setDeadline(Steady::now() + opts.dialogueTimeout, "the email server did not answer in time");

  // Greeting.
  if (auto g = expect(readReply(conn), {220}); !g) {
    return Fail(wrapText("email server error: " + g.error().message(), g.error()));
  }

  // EHLO with the computer's name.
  const std::string name = ehloName();
  auto ext = hello(conn, name);
  if (!ext) return Fail(wrapText("email server error: " + ext.error().message(), ext.error()));

  // STARTTLS.
  if (startTLS) {
    if (!offers(*ext, "STARTTLS")) return Fail("the email server does not support STARTTLS; try SSL on port 465");
    Status st = Ok();
    if (auto r = expect(command(conn, "STARTTLS"), {220}); !r) st = Fail(r.error());
    if (st) st = conn.handshake(tlsCtx.get(), s.Host);
    if (st) {
      auto again = hello(conn, name);
      if (!again) st = Fail(again.error());
    }
    if (!st) return Fail(wrapText("secure connection failed: " + st.error().message(), st.error()));
  }

  // Login, never in the clear to another machine.
  if (!s.User.empty()) {
    auto loginFailed = [](const Error& e) {
      return Fail(wrapText("email login failed: " + e.message() + " (for Gmail use an App Password)", e));
    };
    if (!conn.isTLS() && !isLocalHost(s.Host)) {
      return loginFailed(Error::New("the connection is not encrypted, so the password was not sent"));
    }
    std::string plain;
    Wipe wipePlain{plain};
    plain.push_back('\0');
    plain += s.User;
    plain.push_back('\0');
    plain += password;
    std::string line = "AUTH PLAIN " + Base64Encode(plain) + "\r\n";
    Wipe wipeLine{line};
    auto r = rawCommand(conn, line);
    if (r && r->code == 334) {
      // PLAIN has nothing more to say: cancel the exchange.
      (void)command(conn, "*");
      return loginFailed(Error::New("unexpected server challenge"));
    }
    if (auto ok = expect(std::move(r), {235}); !ok) return loginFailed(ok.error());
  }

  // Envelope.
  if (auto r = expect(command(conn, "MAIL FROM:<" + sender + ">"), {250}); !r) {
    return Fail(wrapText("sender rejected: " + r.error().message(), r.error()));
  }
  for (const auto& rcpt : to) {
    if (auto r = expect(command(conn, "RCPT TO:<" + rcpt + ">"), {250, 251}); !r) {
      return Fail(wrapText("recipient " + rcpt + " rejected: " + r.error().message(), r.error()));
    }
  }

  // The message, then QUIT; their failures in their own words.
  VW_TRY(expect(command(conn, "DATA"), {354}));
  VW_TRY(conn.writeAll(dotStuffed(message)));
  VW_TRY(expect(readReply(conn), {250}));
  VW_TRY(expect(command(conn, "QUIT"), {221}));
  // Conn closes on every way out.
  return Ok();
}

}  // namespace vw::engine
