/*
 * Wraps the POSIX socket calls for a poll-driven server. A listening descriptor from
 * ListenLoopback or ListenAll goes to AcceptConnection, and the connection it yields is read with
 * RecvSome and written with SendSome until one returns kWouldBlock; WaitSockets then tells when to
 * try again. A Waker's descriptor can sit in the same wait list, so that another thread can end
 * the wait. Sockets are not remembered here: the caller owns each descriptor and closes it.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vw::platform {

Listening ListenLoopback(const std::string& port) {
  Listening out;
  // Checking for at most five digits first keeps std::stol from throwing and refuses what it would
  // accept, such as "+80" or " 80". "99999" passes this test and fails the range check below,
  // while "00080" counts as 80.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  const long value = digits ? std::stol(port) : -1;
  if (value < 0 || value > 65535) {
    out.err = "invalid port \"" + port + "\"";
    return out;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.err = std::strerror(errno);
    return out;
  }
  int yes = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose a free port, which LocalPort can then report.
  addr.sin_port = htons(static_cast<uint16_t>(value));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // The error text is taken before close, which may overwrite errno.
    out.err = std::strerror(errno);
    ::close(fd);
    return out;
  }
  out.fd = fd;
  return out;
}

namespace {

// On failure errno still holds the reason from bind or listen, so the caller must read it before
// making another system call.
bool bindListen(int fd, const sockaddr* addr, socklen_t len) {
  int yes = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  return ::bind(fd, addr, len) == 0 && ::listen(fd, 128) == 0;
}

}  // namespace

Listening ListenAll(int port) {
  Listening out;
  if (port < 0 || port > 65535) {
    out.err = "invalid port \"" + std::to_string(port) + "\"";
    return out;
  }
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // Turning IPV6_V6ONLY off lets this one socket take IPv4 clients too. They arrive with
    // IPv4-mapped addresses, which AcceptConnection turns back into plain IPv4 text.
    int no = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    a6.sin6_addr = in6addr_any;
    if (bindListen(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6)) {
      out.fd = fd;
      return out;
    }
    const int e = errno;
    ::close(fd);
    // Only errors that mean IPv6 is not usable here lead on to the IPv4 attempt. Others, such as a
    // port already in use, are reported at once.
    if (e != EAFNOSUPPORT && e != EADDRNOTAVAIL) {
      out.err = std::strerror(e);
      return out;
    }
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.err = std::strerror(errno);
    return out;
  }
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(static_cast<uint16_t>(port));
  a4.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!bindListen(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4)) {
    out.err = std::strerror(errno);
    ::close(fd);
    return out;
  }
  out.fd = fd;
  return out;
}

std::vector<std::string> LocalIPv4s() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    in_addr v4{};
    if (i->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) continue;
      // A mapped address is ::ffff:a.b.c.d, so its last four bytes, 12 to 15, are the IPv4
      // address, already in network order.
      std::memcpy(&v4, &a6->sin6_addr.s6_addr[12], 4);
    } else {
      continue;
    }
    const uint32_t h = ntohl(v4.s_addr);
    if ((h >> 16) == 0xA9FE) continue;  // 169.254.0.0/16
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v4, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

int LocalPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

Accepted AcceptConnection(int listenFd) {
  Accepted out;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // Setting both flags within accept4 leaves no moment in which a child started by another thread
  // could inherit the connection.
  const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return out;
  // Starts as an empty string, so addr stays empty for an address family handled by neither
  // branch.
  char buf[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &a4->sin_addr, buf, sizeof buf);
    out.port = ntohs(a4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&a);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      ::inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    }
    out.port = ntohs(a6->sin6_port);
  }
  // TCP_NODELAY sends small writes at once instead of holding them back to be merged. Failure is
  // ignored, as the connection works without it.
  int yes = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  out.fd = fd;
  out.addr = buf;
  return out;
}

bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // The flags already set are kept, and a failed F_GETFL (-1) is never combined into new ones.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

long RecvSome(int fd, char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::recv(fd, buf, n, 0);
    if (got >= 0) return static_cast<long>(got);
    // A signal that interrupts the call before any byte moved is no error, so the call is
    // repeated.
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kSocketError;
  }
}

long SendSome(int fd, const char* buf, size_t n) {
  for (;;) {
    const ssize_t put = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (put >= 0) return static_cast<long>(put);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kSocketError;
  }
}

void IgnoreBrokenPipes() { (void)::signal(SIGPIPE, SIG_IGN); }

void ShutdownSend(int fd) { (void)::shutdown(fd, SHUT_WR); }

void CloseSocket(int fd) {
  // Negative descriptors are accepted, so the fd of a failed Listening or Accepted can be passed
  // without a check.
  if (fd >= 0) ::close(fd);
}

bool WaitSockets(std::vector<SocketWait>& ws, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds(ws.size());
  for (size_t i = 0; i < ws.size(); i++) {
    // poll skips entries with a negative fd and reports no events for them, so such an entry ends
    // up neither readable nor writable.
    fds[i].fd = ws[i].fd;
    fds[i].events = static_cast<short>((ws[i].read ? POLLIN : 0) | (ws[i].write ? POLLOUT : 0));
  }
  // poll waits without limit on a negative timeout, so negative values become 0. The upper bound
  // of one hour keeps the count within an int.
  const int ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 3'600'000));
  const int n = ::poll(fds.data(), fds.size(), ms);
  if (n < 0) return errno == EINTR;
  for (size_t i = 0; i < ws.size(); i++) {
    const short r = fds[i].revents;
    // Errors and hang-ups are reported by poll even when not asked for, so readable can be true
    // where read is false.
    ws[i].readable = (r & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    ws[i].writable = (r & (POLLOUT | POLLERR | POLLHUP)) != 0;
  }
  return true;
}

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

// Adds 1 to the eventfd counter, and the descriptor is readable while the counter is above zero. A
// signal sent before the wait begins is therefore not lost.
void Waker::Signal() {
  const uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

// One read returns the whole counter and resets it to zero, so three Signals need a single Drain.
// The descriptor is non-blocking, so draining with nothing pending returns at once.
void Waker::Drain() {
  uint64_t n = 0;
  (void)!::read(fd_, &n, sizeof n);
}

}  // namespace vw::platform
