// Network sockets of the service on the host.
//
// ListenLoopback opens the console's listening socket. It takes no
// SO_REUSEPORT, which would let a second instance bind the same port and
// share its connections; only SO_REUSEADDR (a restart
// binds at once despite connections left in TIME_WAIT, while a port that
// another program listens on stays busy), is not inherited by the programs
// that jobs start, and queues 128 connections, so a burst (the page loading
// while it polls, several tabs) is not reset.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vw::platform {

// A listening socket, or why there is none.
struct Listening {
  int fd = -1;      // owned by the caller once valid
  std::string err;  // the system's reason ("Address already in use"), or "invalid port \"x\""
};

// Opens a listening TCP socket on 127.0.0.1 and the port given as text
// (decimal digits, 0 to 65535).
Listening ListenLoopback(const std::string& port);

// Opens a listening TCP socket on every address (IPv6 and IPv4 on one
// socket, IPv4 alone where the host has no IPv6) at port, with the same
// options as ListenLoopback: a port that another program holds stays busy.
Listening ListenAll(int port);

// The IPv4 addresses of the interfaces that are up and not loopback, in the
// order the system lists them, without link-local ones (169.254.0.0/16);
// IPv4-mapped IPv6 addresses count as IPv4.
std::vector<std::string> LocalIPv4s();

// The port a socket is bound to (0 when it cannot be read).
int LocalPort(int fd);

// One connection taken from a listening socket: non-blocking, not inherited
// by child programs; fd is -1 when none was waiting or accepting failed.
struct Accepted {
  int fd = -1;
  std::string addr;  // the peer's address as text ("127.0.0.1", "::1")
  int port = 0;
};
Accepted AcceptConnection(int listenFd);

// Makes accepting on a listening socket, or moving bytes on a connection,
// return at once instead of waiting; false when it could not be set.
bool SetNonBlocking(int fd);

// Non-blocking reads and writes on a connection. The result is the number
// of bytes moved, 0 when the peer has ended (reads), kWouldBlock when
// nothing can move now, or kSocketError. Writes never raise SIGPIPE.
inline constexpr long kWouldBlock = -1;
inline constexpr long kSocketError = -2;
long RecvSome(int fd, char* buf, size_t n);
long SendSome(int fd, const char* buf, size_t n);

// Makes writing to a connection whose peer has gone an error instead of a
// signal that ends the process. TLS writes go through OpenSSL's own socket
// calls, which cannot ask for that per call.
void IgnoreBrokenPipes();

// Ends the sending side (the peer reads the end of the stream) while the
// receiving side stays open.
void ShutdownSend(int fd);
void CloseSocket(int fd);

// One socket to wait for: what to wait for and, after WaitSockets, what
// happened (an error or hang-up counts as readable, so the next read sees it).
struct SocketWait {
  int fd = -1;
  bool read = false;
  bool write = false;
  bool readable = false;
  bool writable = false;
};
// Waits up to timeout until one of ws can move; false when the wait failed
// for a reason other than a signal.
bool WaitSockets(std::vector<SocketWait>& ws, std::chrono::milliseconds timeout);

// A handle that wakes a WaitSockets from another thread: after Signal its
// fd is readable until Drain.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Signal();
  void Drain();

 private:
  int fd_ = -1;
};

}  // namespace vw::platform
