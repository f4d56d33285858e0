/*
 * Connects, sends and receives over a non-blocking TCP socket, with waits bounded by a deadline
 * and a context. Dial turns the host into addresses through resolve and tries them in order,
 * sharing one deadline. WriteAll and ReadSome call the socket first and go to wait only when it
 * would block, then try again. fd_ ties the methods together: Dial sets it, and Close resets it to
 * -1.
 */
#include "platform/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace vw::platform {

const Error ErrPeerClosed = Error::Fixed("the peer closed the connection");

namespace {

using Steady = std::chrono::steady_clock;

std::string lowerFirst(std::string t) {
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

std::string errnoText(int err) {
  char buf[256];
  // This form of strerror_r returns the text's address, which need not be buf, so only the
  // returned pointer is used.
  const char* s = strerror_r(err, buf, sizeof buf);
  return lowerFirst(s ? s : "unknown error");
}

struct Addr {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family = 0;
};

// Copies the addresses out of the resolver's list, so that the caller can free the list at once.
// An address too large for sockaddr_storage is left out.
std::vector<Addr> toAddrs(const addrinfo* res) {
  std::vector<Addr> out;
  for (const addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Addr a;
    std::memcpy(&a.sa, p->ai_addr, p->ai_addrlen);
    a.len = p->ai_addrlen;
    a.family = p->ai_family;
    out.push_back(a);
  }
  return out;
}

std::string lookupError(const std::string& host, int rc, int err) {
  std::string why;
  // EAI_SYSTEM means that the reason is in errno, which is why the lookup's errno is passed in
  // along with rc.
  if (rc == EAI_NONAME || rc == EAI_NODATA) why = "no such host";
  else if (rc == EAI_SYSTEM) why = errnoText(err);
  else why = lowerFirst(gai_strerror(rc));
  return "lookup " + host + ": " + why;
}

// A resolver that hangs must not outlast the connect limit or the context,
// so names are looked up on a thread of their own that is left behind
// when the wait ends first.
struct Lookup {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int err = 0;
  std::vector<Addr> addrs;
};

Result<std::vector<Addr>> resolve(const std::string& host, int port, const Context& ctx,
                                  Steady::time_point deadline) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The first attempt accepts numeric addresses only. It needs no name server, so it can run on
  // the calling thread; a host name fails here and goes on to the thread below.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) == 0) {
    auto out = toAddrs(res);
    freeaddrinfo(res);
    return out;
  }
  auto lk = std::make_shared<Lookup>();
  // Everything is captured by value, since the thread may still run after resolve has returned.
  // The shared pointer keeps the Lookup alive for whichever side finishes last.
  auto run = [lk, host, service] {
    addrinfo h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    h.ai_flags = AI_NUMERICSERV;
    addrinfo* r = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &h, &r);
    // errno is saved before later calls can change it.
    int err = errno;
    std::vector<Addr> addrs;
    if (rc == 0) {
      addrs = toAddrs(r);
      freeaddrinfo(r);
    }
    std::lock_guard<std::mutex> g(lk->mu);
    lk->rc = rc;
    lk->err = err;
    lk->addrs = std::move(addrs);
    lk->done = true;
    lk->cv.notify_all();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();  // no thread to be had: look up in place
  }
  std::unique_lock<std::mutex> g(lk->mu);
  while (!lk->done) {
    if (ctx.Done()) return Fail(*ctx.Err());
    if (Steady::now() >= deadline) return Fail("lookup " + host + ": timed out");
    // A cancelled context does not notify this condition variable, so the wait wakes at least
    // every 50 ms to check the context and the deadline again.
    lk->cv.wait_for(g, std::chrono::milliseconds(50));
  }
  if (lk->rc != 0) return Fail(lookupError(host, lk->rc, lk->err));
  if (lk->addrs.empty()) return Fail("lookup " + host + ": no such host");
  return lk->addrs;
}

}  // namespace

Status TcpStream::wait(short events) {
  for (;;) {
    if (ctx_.Done()) return Fail(*ctx_.Err());
    auto now = Steady::now();
    if (now >= deadline_) return Fail(timeoutText_);
    // Short slices, so that a cancelled context is noticed quickly.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count() + 1;
    pollfd p{fd_, events, 0};
    // left is rounded down to whole milliseconds plus one: with 0.4 ms to go poll waits 1 ms
    // instead of spinning on 0, and with 200 ms to go the 201 is cut to 50.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 50)));
    if (r < 0 && errno != EINTR) return Fail(errnoText(errno));
    if (r > 0) return Ok();  // errors and hang-ups show in the next call
  }
}

Status TcpStream::Dial(const std::string& host, int port) {
  if (port < 1 || port > 65535) return Fail("invalid port " + std::to_string(port));
  VW_ASSIGN(std::vector<Addr> addrs, resolve(host, port, ctx_, deadline_));
  std::optional<Error> first;
  for (const Addr& a : addrs) {
    int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      if (!first) first = Error::New(errnoText(errno));
      continue;
    }
    // fd_ is set before connect because wait polls fd_ and Close closes it; failing paths after
    // this point close it before the next address is tried.
    fd_ = fd;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) == 0) return Ok();
    if (errno != EINPROGRESS) {
      if (!first) first = Error::New(errnoText(errno));
      Close();
      continue;
    }
    if (auto w = wait(POLLOUT); !w) {
      // The limit covers every address: give up at once.
      Close();
      return w;
    }
    // A writable socket only shows that the connection attempt has ended. SO_ERROR tells whether
    // it succeeded.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr == 0) return Ok();
    // The first address's error is the one reported if no later address answers.
    if (!first) first = Error::New(errnoText(soerr));
    Close();
  }
  return Fail(first ? *first : Error::New("no address to connect to"));
}

Status TcpStream::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send may take only part: of 10000 bytes with 4096 taken, the remaining 5904 go round
      // again.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      VW_TRY(wait(POLLOUT));
      continue;
    }
    return Fail(errnoText(n < 0 ? errno : EPIPE));
  }
  return Ok();
}

Status TcpStream::ReadSome(std::string& into) {
  for (;;) {
    char buf[16 * 1024];
    // Reading comes before waiting, so bytes that have already arrived are returned even when the
    // deadline has passed.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return Ok();
    }
    if (n == 0) return Fail(ErrPeerClosed);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      VW_TRY(wait(POLLIN));
      continue;
    }
    return Fail(errnoText(errno));
  }
}

void TcpStream::TrySend(std::string_view data) {
  if (fd_ >= 0) (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void TcpStream::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // The -1 makes a second Close, such as the destructor's, do nothing.
    fd_ = -1;
  }
}

}  // namespace vw::platform
