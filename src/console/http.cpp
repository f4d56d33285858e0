#include "console/http.h"

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/net.h"

namespace vw::console {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// What a transport asks for when it cannot move now (beyond platform's
// kSocketError).
constexpr long kWantRead = -10;
constexpr long kWantWrite = -11;

// One connection's byte stream: plain TCP, or TLS over it.
class Transport {
 public:
  explicit Transport(int fd) : fd_(fd) {}
  virtual ~Transport() { platform::CloseSocket(fd_); }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  int fd() const { return fd_; }
  // 1 once requests can be read, kWantRead / kWantWrite, or kSocketError.
  virtual long handshake() { return 1; }
  // Bytes moved, 0 at the end of the stream, kWantRead / kWantWrite, or
  // kSocketError.
  virtual long read(char* b, size_t n) {
    const long r = platform::RecvSome(fd_, b, n);
    return r == platform::kWouldBlock ? kWantRead : r;
  }
  virtual long write(const char* b, size_t n) {
    const long r = platform::SendSome(fd_, b, n);
    return r == platform::kWouldBlock ? kWantWrite : r;
  }
  // Ends the sending side: the client reads the end of the stream.
  virtual void endSend() { platform::ShutdownSend(fd_); }
  virtual bool secure() const { return false; }

 protected:
  int fd_;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(int fd, SSL_CTX* ctx) : Transport(fd), ssl_(SSL_new(ctx)) {
    if (ssl_ && SSL_set_fd(ssl_, fd) == 1) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
  }
  ~TlsTransport() override { SSL_free(ssl_); }
  long handshake() override {
    if (!ssl_) return platform::kSocketError;
    const int r = SSL_do_handshake(ssl_);
    return r == 1 ? 1 : status(r);
  }
  long read(char* b, size_t n) override {
    const int r = SSL_read(ssl_, b, static_cast<int>(std::min<size_t>(n, 1u << 30)));
    return r > 0 ? r : status(r);
  }
  long write(const char* b, size_t n) override {
    const int r = SSL_write(ssl_, b, static_cast<int>(std::min<size_t>(n, 1u << 30)));
    return r > 0 ? r : status(r);
  }
  void endSend() override {
    if (ssl_ && SSL_is_init_finished(ssl_)) (void)SSL_shutdown(ssl_);
    ERR_clear_error();
    platform::ShutdownSend(fd_);
  }
  bool secure() const override { return true; }

 private:
  long status(int r) {
    const int e = SSL_get_error(ssl_, r);
    ERR_clear_error();
    switch (e) {
      case SSL_ERROR_WANT_READ: return kWantRead;
      case SSL_ERROR_WANT_WRITE: return kWantWrite;
      case SSL_ERROR_ZERO_RETURN: return 0;
      default: return platform::kSocketError;
    }
  }
  SSL* ssl_;
};

// Where a connection stands. The serving thread owns every connection but a
// busy one, which a worker holds from the complete request to the end of its
// answer.
enum class Phase {
  kHandshake,  // TLS handshake under way
  kIdle,       // kept alive, waiting for the next request
  kHead,       // a request's head is arriving
  kBody,       // its body is arriving
  kBusy,       // a handler answers it
  kAnswer,     // an answer of the server's own is being written; then kLinger
  kLinger,     // answered and ending: what the client still sends is dropped
};

// Reads a chunked body as it arrives, taking from the front of the buffer.
struct ChunkReader {
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  State state = State::kSize;
  size_t left = 0;  // bytes of the current chunk still to come

  // Moves what in holds into body. Returns 0 while more is needed or once
  // done, else the status of the refusal (400, 413).
  int take(std::string& in, std::string& body, size_t maxBody) {
    size_t at = 0;
    int st = 0;
    while (state != State::kDone) {
      if (state == State::kData) {
        const size_t n = std::min(left, in.size() - at);
        body.append(in, at, n);
        at += n;
        left -= n;
        if (left > 0) break;
        state = State::kDataEnd;
        continue;
      }
      const size_t nl = in.find('\n', at);
      if (nl == std::string::npos) {
        if (in.size() - at > 4096) st = 400;
        break;
      }
      std::string_view line(in.data() + at, nl - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      at = nl + 1;
      if (state == State::kDataEnd) {
        if (!line.empty()) {
          st = 400;
          break;
        }
        state = State::kSize;
      } else if (state == State::kTrailer) {
        if (line.empty()) state = State::kDone;
      } else {
        line = line.substr(0, line.find(';'));
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty() || line.size() > 8) {
          st = 400;
          break;
        }
        size_t size = 0;
        for (char c : line) {
          const int d = HexDigit(c);
          if (d < 0) {
            st = 400;
            break;
          }
          size = size * 16 + static_cast<size_t>(d);
        }
        if (st) break;
        if (size > maxBody - std::min(maxBody, body.size())) {
          st = 413;
          break;
        }
        left = size;
        state = size == 0 ? State::kTrailer : State::kData;
      }
    }
    in.erase(0, at);
    return st;
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
};

struct Conn {
  std::unique_ptr<Transport> t;
  std::string addr;
  int port = 0;
  Phase phase = Phase::kHead;
  SteadyTime since;     // when the current wait began: the oldest is closed first for room
  SteadyTime deadline;  // when the current phase has run out of time
  bool wantWrite = false;  // the transport waits to write (TLS may, also while reading)
  bool started = false;    // a byte of the current request has come
  std::string in;          // bytes read and not yet taken
  std::string out;         // an interim answer or the server's own answer, to be written
  httplib::Request req;
  size_t need = 0;  // bytes of a Content-Length body still to come
  bool chunked = false;
  ChunkReader chunks;
};

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      const int hi = ChunkReader::HexDigit(s[i + 1]);
      const int lo = ChunkReader::HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plusIsSpace && c == '+' ? ' ' : c;
  }
  return out;
}

// Parses a request's head (without its closing empty line) into r; 0 or the
// status of the refusal.
int parseHead(std::string_view head, size_t maxHeaders, httplib::Request& r) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at <= head.size()) {
    size_t nl = head.find('\n', at);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = nl + 1;
  }
  if (lines.empty()) return 400;
  if (lines.size() - 1 > maxHeaders) return 431;
  const std::string_view first = lines[0];
  const size_t sp1 = first.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  const std::string_view method = first.substr(0, sp1);
  const std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = first.substr(sp2 + 1);
  if (method.empty() || method.size() > 16 ||
      !std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return 400;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return 400;
  if (target.empty() || target.front() != '/' ||
      std::any_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return 400;
  }
  r.method = method;
  r.version = version;
  r.target = target;
  const size_t q = target.find('?');
  r.path = percentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      const size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (pair.empty()) continue;
      const size_t eq = pair.find('=');
      r.params.emplace(percentDecode(pair.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true));
    }
  }
  for (size_t i = 1; i < lines.size(); i++) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return 400;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) return 400;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\0' || c == '\r' || c == '\n'; })) {
      return 400;
    }
    r.headers.emplace(std::string(name), std::string(value));
  }
  return 0;
}

const char* reasonOf(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return status < 400 ? "OK" : "Error";
  }
}

// The answer as it goes on the wire. Header lines that would break the
// framing (line breaks, the server's own Content-Length and Connection) are
// left out.
std::string serialize(const httplib::Response& w, bool headOnly, bool close) {
  std::string text = "HTTP/1.1 " + std::to_string(w.status) + " " + reasonOf(w.status) + "\r\n";
  for (const auto& [k, v] : w.headers) {
    if (EqualFoldAscii(k, "Content-Length") || EqualFoldAscii(k, "Connection")) continue;
    if (k.empty() || !std::all_of(k.begin(), k.end(), isTokenChar) ||
        v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      continue;
    }
    text += k + ": " + v + "\r\n";
  }
  const bool hasBody = w.status >= 200 && w.status != 204 && w.status != 304;
  if (hasBody) text += "Content-Length: " + std::to_string(w.body.size()) + "\r\n";
  if (close) text += "Connection: close\r\n";
  text += "\r\n";
  if (hasBody && !headOnly) text += w.body;
  return text;
}

bool headerHasToken(const httplib::Request& r, const char* name, std::string_view token) {
  const std::string v = ToLowerAscii(r.get_header_value(name));
  size_t at = 0;
  while (at <= v.size()) {
    size_t comma = v.find(',', at);
    if (comma == std::string::npos) comma = v.size();
    std::string_view part(v.data() + at, comma - at);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part == token) return true;
    at = comma + 1;
  }
  return false;
}

bool wantsKeepAlive(const httplib::Request& r) {
  if (headerHasToken(r, "Connection", "close")) return false;
  return r.version == "HTTP/1.1" || headerHasToken(r, "Connection", "keep-alive");
}

}  // namespace

struct HttpServer::Impl {
  HttpOptions o;
  SSL_CTX* ctx = nullptr;
  bool ok = true;

  platform::Waker waker;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> held{0};
  std::atomic<size_t> idle{0};

  // The serving thread's own.
  std::list<std::unique_ptr<Conn>> conns;
  size_t busy = 0;

  std::mutex mu;  // guards jobs, back, workersEnd
  std::condition_variable jobReady;
  std::deque<std::unique_ptr<Conn>> jobs;                  // complete requests for the workers
  std::deque<std::pair<std::unique_ptr<Conn>, bool>> back;  // answered: (connection, keep it)
  bool workersEnd = false;

  SteadyTime now() const { return o.now ? o.now() : std::chrono::steady_clock::now(); }

  // ---- the server's own answers --------------------------------------

  std::string ownAnswer(int status) {
    httplib::Response w;
    w.status = status;
    if (o.onError) o.onError(w);
    w.status = status;
    return serialize(w, false, true);
  }

  // Answers c with the server's own answer text and ends the connection.
  void answerAndEnd(Conn& c, std::string text) {
    c.out += text;
    c.phase = Phase::kAnswer;
    c.since = now();
    c.deadline = c.since + o.limits.linger;
  }

  void refuse(Conn& c, int status) { answerAndEnd(c, ownAnswer(status)); }

  // ---- reading requests -------------------------------------------------

  enum class Step { kMore, kDispatch, kAnswer };

  // Takes what c.in holds as far as it goes.
  Step advance(Conn& c) {
    const SteadyTime t = now();
    if (c.phase == Phase::kIdle) {
      if (c.in.empty()) return Step::kMore;
      c.phase = Phase::kHead;
      c.since = t;
      c.deadline = t + o.limits.head;
    }
    if (c.phase == Phase::kHead) {
      // Blank lines before a request are passed over.
      const size_t start = c.in.find_first_not_of("\r\n");
      c.in.erase(0, start == std::string::npos ? c.in.size() : start);
      if (!c.in.empty()) c.started = true;
      size_t end = std::string::npos, bodyAt = 0;
      for (size_t nl = c.in.find('\n'); nl != std::string::npos; nl = c.in.find('\n', nl + 1)) {
        if (nl + 1 < c.in.size() && c.in[nl + 1] == '\n') {
          end = nl;
          bodyAt = nl + 2;
          break;
        }
        if (nl + 2 < c.in.size() && c.in[nl + 1] == '\r' && c.in[nl + 2] == '\n') {
          end = nl;
          bodyAt = nl + 3;
          break;
        }
      }
      if (end == std::string::npos) {
        if (c.in.size() > o.limits.maxHeadBytes) {
          refuse(c, 431);
          return Step::kAnswer;
        }
        return Step::kMore;
      }
      if (end > o.limits.maxHeadBytes) {
        refuse(c, 431);
        return Step::kAnswer;
      }
      c.req = httplib::Request();
      const int st = parseHead(std::string_view(c.in).substr(0, end), o.limits.maxHeaders, c.req);
      c.in.erase(0, bodyAt);
      if (st) {
        refuse(c, st);
        return Step::kAnswer;
      }
      c.req.remote_addr = c.addr;
      c.req.remote_port = c.port;
      return afterHead(c);
    }
    if (c.phase == Phase::kBody) {
      if (c.chunked) {
        if (const int st = c.chunks.take(c.in, c.req.body, o.limits.maxBody)) {
          refuse(c, st);
          return Step::kAnswer;
        }
        return c.chunks.state == ChunkReader::State::kDone ? Step::kDispatch : Step::kMore;
      }
      const size_t n = std::min(c.need, c.in.size());
      c.req.body.append(c.in, 0, n);
      c.in.erase(0, n);
      c.need -= n;
      return c.need == 0 ? Step::kDispatch : Step::kMore;
    }
    return Step::kMore;
  }

  // The head is read: the early check, then how the body comes.
  Step afterHead(Conn& c) {
    if (o.beforeBody) {
      httplib::Response w;
      w.status = -1;
      bool answered = false;
      try {
        answered = o.beforeBody(c.req, w);
      } catch (...) {
        w = httplib::Response();
        w.status = 500;
        if (o.onError) o.onError(w);
        w.status = 500;
        answered = true;
      }
      if (answered) {
        if (w.status < 0) w.status = 200;
        answerAndEnd(c, serialize(w, c.req.method == "HEAD", true));
        return Step::kAnswer;
      }
    }
    const size_t lengths = c.req.get_header_value_count("Content-Length");
    const bool te = c.req.has_header("Transfer-Encoding");
    c.chunked = false;
    c.need = 0;
    if (te) {
      // Only chunked alone is read; with a length beside it the framing is
      // ambiguous.
      if (lengths > 0 || c.req.get_header_value_count("Transfer-Encoding") != 1 ||
          !EqualFoldAscii(c.req.get_header_value("Transfer-Encoding"), "chunked")) {
        refuse(c, 400);
        return Step::kAnswer;
      }
      c.chunked = true;
      c.chunks = ChunkReader();
    } else if (lengths > 0) {
      const std::string v = c.req.get_header_value("Content-Length");
      for (size_t i = 1; i < lengths; i++) {
        if (c.req.get_header_value("Content-Length", i) != v) {
          refuse(c, 400);
          return Step::kAnswer;
        }
      }
      if (v.empty() || v.size() > 15 || !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        refuse(c, 400);
        return Step::kAnswer;
      }
      c.need = std::stoull(v);
      if (c.need > o.limits.maxBody) {
        refuse(c, 413);
        return Step::kAnswer;
      }
    }
    if (!c.chunked && c.need == 0) return Step::kDispatch;
    if (headerHasToken(c.req, "Expect", "100-continue") && c.req.version == "HTTP/1.1") {
      c.out += "HTTP/1.1 100 Continue\r\n\r\n";
    }
    c.phase = Phase::kBody;
    c.deadline = now() + o.limits.body;
    return advance(c);
  }

  // How much more c may read now: a head up to its limit, a body up to its
  // end and the next head.
  size_t room(const Conn& c) const {
    size_t cap = o.limits.maxHeadBytes + 1;
    if (c.phase == Phase::kBody) cap += c.chunked ? (64u << 10) : c.need;
    return cap > c.in.size() ? std::min<size_t>(cap - c.in.size(), 64u << 10) : 0;
  }

  // ---- one connection's turn on the serving thread ----------------------

  enum class Turn { kKeep, kClose, kHanded };

  Turn turn(std::unique_ptr<Conn>& cp) {
    Conn& c = *cp;
    c.wantWrite = false;
    if (c.phase == Phase::kHandshake) {
      const long r = c.t->handshake();
      if (r == kWantRead || r == kWantWrite) {
        c.wantWrite = r == kWantWrite;
        return Turn::kKeep;
      }
      if (r != 1) return Turn::kClose;
      c.phase = Phase::kHead;
    }
    for (;;) {
      while (!c.out.empty()) {
        const long w = c.t->write(c.out.data(), c.out.size());
        if (w == kWantRead || w == kWantWrite) {
          c.wantWrite = w == kWantWrite;
          return Turn::kKeep;
        }
        if (w <= 0) return Turn::kClose;
        c.out.erase(0, static_cast<size_t>(w));
      }
      if (c.phase == Phase::kAnswer) {
        // The linger's time started with the answer (answerAndEnd).
        c.t->endSend();
        c.phase = Phase::kLinger;
      }
      if (c.phase == Phase::kLinger) {
        char sink[4096];
        for (;;) {
          const long r = c.t->secure() ? platform::RecvSome(c.t->fd(), sink, sizeof sink)
                                       : c.t->read(sink, sizeof sink);
          if (r == kWantRead || r == platform::kWouldBlock) return Turn::kKeep;
          if (r <= 0) return Turn::kClose;
        }
      }
      const Step s = advance(c);
      if (s == Step::kDispatch) {
        dispatch(cp);
        return Turn::kHanded;
      }
      if (s == Step::kAnswer || !c.out.empty()) continue;
      const size_t n = room(c);
      if (n == 0) return Turn::kKeep;  // a full head or body has moved on above
      char buf[64u << 10];
      const long r = c.t->read(buf, std::min(n, sizeof buf));
      if (r == kWantRead || r == kWantWrite) {
        c.wantWrite = r == kWantWrite;
        return Turn::kKeep;
      }
      if (r <= 0) return Turn::kClose;
      c.in.append(buf, static_cast<size_t>(r));
    }
  }

  // Publishes the counts of connections; called wherever they change, so a
  // client that has an answer never reads older counts.
  void recount() {
    const size_t waitingNow =
        static_cast<size_t>(std::count_if(conns.begin(), conns.end(), [](const auto& c) { return c != nullptr; }));
    held = waitingNow + busy;
    idle = waitingNow;
  }

  void dispatch(std::unique_ptr<Conn>& cp) {
    cp->phase = Phase::kBusy;
    busy++;
    std::unique_ptr<Conn> c = std::move(cp);
    recount();
    std::lock_guard<std::mutex> lk(mu);
    jobs.push_back(std::move(c));
    jobReady.notify_one();
  }

  // Makes room for one more connection: closes the one that has waited
  // longest for its client, ended ones first, then idle ones, then those
  // still sending a request. False when every place is busy.
  bool makeRoom() {
    auto rank = [](Phase p) {
      switch (p) {
        case Phase::kAnswer:
        case Phase::kLinger: return 0;
        case Phase::kIdle: return 1;
        default: return 2;
      }
    };
    auto victim = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      if (victim == conns.end() || rank((*it)->phase) < rank((*victim)->phase) ||
          (rank((*it)->phase) == rank((*victim)->phase) && (*it)->since < (*victim)->since)) {
        victim = it;
      }
    }
    if (victim == conns.end()) return false;
    conns.erase(victim);
    return true;
  }

  void accept(int listenFd) {
    for (;;) {
      platform::Accepted a = platform::AcceptConnection(listenFd);
      if (a.fd < 0) return;
      recount();
      if (conns.size() + busy >= o.limits.maxConnections && !makeRoom()) {
        // Every place holds a request under way: say so plainly, or for
        // TLS, where no answer can be read before a handshake, just close.
        if (!ctx) {
          const std::string text = ownAnswer(503);
          (void)platform::SendSome(a.fd, text.data(), text.size());
          platform::ShutdownSend(a.fd);
        }
        platform::CloseSocket(a.fd);
        continue;
      }
      auto c = std::make_unique<Conn>();
      if (ctx) {
        c->t = std::make_unique<TlsTransport>(a.fd, ctx);
        c->phase = Phase::kHandshake;
      } else {
        c->t = std::make_unique<Transport>(a.fd);
        c->phase = Phase::kHead;
      }
      c->addr = std::move(a.addr);
      c->port = a.port;
      c->since = now();
      c->deadline = c->since + o.limits.head;
      conns.push_back(std::move(c));
      if (turn(conns.back()) != Turn::kKeep) conns.pop_back();
      recount();
    }
  }

  // Connections whose time is up: a request under way is answered 408,
  // anything else is closed.
  void expire() {
    const SteadyTime t = now();
    for (auto it = conns.begin(); it != conns.end();) {
      Conn& c = **it;
      if (t < c.deadline) {
        ++it;
        continue;
      }
      if ((c.phase == Phase::kHead && c.started) || c.phase == Phase::kBody) {
        c.out.clear();
        refuse(c, 408);
        if (turn(*it) == Turn::kKeep) {
          ++it;
          continue;
        }
      }
      it = conns.erase(it);
    }
    recount();
  }

  void takeBack() {
    std::deque<std::pair<std::unique_ptr<Conn>, bool>> done;
    {
      std::lock_guard<std::mutex> lk(mu);
      done.swap(back);
    }
    for (auto& [cp, keep] : done) {
      busy--;
      if (!keep || stopping) {
        cp->t->endSend();
        continue;
      }
      cp->phase = Phase::kIdle;
      cp->started = false;
      cp->req = httplib::Request();
      conns.push_back(std::move(cp));
      if (turn(conns.back()) != Turn::kKeep) conns.pop_back();
    }
    recount();
  }

  void loop(int listenFd) {
    bool listening = true;
    for (;;) {
      takeBack();
      if (stopping) {
        if (listening) {
          platform::CloseSocket(listenFd);
          listening = false;
        }
        conns.clear();
        recount();
        if (busy == 0) break;
      }
      std::vector<platform::SocketWait> ws;
      ws.push_back({waker.fd(), true, false});
      if (listening) ws.push_back({listenFd, true, false});
      std::vector<Conn*> order;
      SteadyTime next = now() + std::chrono::seconds(1);
      for (auto& c : conns) {
        platform::SocketWait w;
        w.fd = c->t->fd();
        w.write = c->wantWrite || !c->out.empty();
        w.read = c->phase != Phase::kAnswer;
        ws.push_back(w);
        order.push_back(c.get());
        next = std::min(next, c->deadline);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now()) + std::chrono::milliseconds(1);
      platform::WaitSockets(ws, std::max(wait, std::chrono::milliseconds(0)));
      if (ws[0].readable) waker.Drain();
      const size_t base = listening ? 2 : 1;
      std::vector<Conn*> ready;
      for (size_t i = 0; i < order.size(); i++) {
        if (ws[base + i].readable || ws[base + i].writable) ready.push_back(order[i]);
      }
      for (auto it = conns.begin(); it != conns.end();) {
        if (std::find(ready.begin(), ready.end(), it->get()) == ready.end()) {
          ++it;
          continue;
        }
        if (turn(*it) != Turn::kKeep) {
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      if (listening && ws[1].readable) accept(listenFd);
      recount();
      expire();
    }
    held = 0;
    idle = 0;
    {
      std::lock_guard<std::mutex> lk(mu);
      workersEnd = true;
    }
    jobReady.notify_all();
  }

  // ---- workers --------------------------------------------------------

  // Writes all of text; false when the connection failed or the client took
  // nothing for the stall limit.
  bool writeAll(Conn& c, std::string_view text) {
    while (!text.empty()) {
      const long w = c.t->write(text.data(), text.size());
      if (w > 0) {
        text.remove_prefix(static_cast<size_t>(w));
        continue;
      }
      if (w != kWantRead && w != kWantWrite) return false;
      std::vector<platform::SocketWait> ws{{c.t->fd(), w == kWantRead, w == kWantWrite}};
      if (!platform::WaitSockets(ws, o.limits.writeStall) || !(ws[0].readable || ws[0].writable)) return false;
    }
    return true;
  }

  void answer(Conn& c, bool& keep) {
    httplib::Response w;
    w.status = -1;
    try {
      o.handler(c.req, w);
    } catch (...) {
      w = httplib::Response();
      w.status = 500;
      if (o.onError) o.onError(w);
      w.status = 500;
    }
    if (w.status < 0) w.status = 200;
    keep = wantsKeepAlive(c.req) && !headerHasToken(c.req, "Connection", "close") &&
           !EqualFoldAscii(w.get_header_value("Connection"), "close") && !stopping;
    const std::string text = serialize(w, c.req.method == "HEAD", !keep);
    // The wait for the next request starts with the answer, so a client
    // that has read it finds the limit already running.
    c.since = now();
    c.deadline = c.since + o.limits.idle;
    if (!writeAll(c, text)) keep = false;
  }

  void work() {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::unique_lock<std::mutex> lk(mu);
        jobReady.wait(lk, [&] { return workersEnd || !jobs.empty(); });
        if (jobs.empty()) return;
        c = std::move(jobs.front());
        jobs.pop_front();
      }
      bool keep = false;
      answer(*c, keep);
      {
        std::lock_guard<std::mutex> lk(mu);
        back.emplace_back(std::move(c), keep);
      }
      waker.Signal();
    }
  }
};

HttpServer::HttpServer(HttpOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->o = std::move(opts);
  if (!impl_->waker.valid()) impl_->ok = false;
  // The process ignored broken pipes while cpp-httplib served the console;
  // the service's other writers (pipes to child programs) may rely on it.
  platform::IgnoreBrokenPipes();
  if (impl_->o.tls) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (!impl_->ctx || !impl_->o.tls(*impl_->ctx)) {
      impl_->ok = false;
    } else {
      SSL_CTX_set_mode(impl_->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      SSL_CTX_set_options(impl_->ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    }
    ERR_clear_error();
  }
}

HttpServer::~HttpServer() {
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

bool HttpServer::valid() const { return impl_->ok; }

void HttpServer::Serve(int listenFd) {
  Impl& s = *impl_;
  if (!s.ok || !platform::SetNonBlocking(listenFd)) {
    platform::CloseSocket(listenFd);
    return;
  }
  std::vector<std::thread> workers;
  for (size_t i = 0; i < std::max<size_t>(1, s.o.limits.workers); i++) workers.emplace_back([&s] { s.work(); });
  s.loop(listenFd);
  for (auto& w : workers) w.join();
}

void HttpServer::Stop() {
  impl_->stopping = true;
  impl_->waker.Signal();
}

void HttpServer::Wake() { impl_->waker.Signal(); }

size_t HttpServer::connections() const { return impl_->held; }

size_t HttpServer::waiting() const { return impl_->idle; }

}  // namespace vw::console
