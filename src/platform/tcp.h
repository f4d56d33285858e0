// Outbound TCP connections of the service (the e-mail client's).
//
// Every wait of a TcpStream (name lookup, connect, send, receive) ends at
// its deadline, with the deadline's own text, or when its context ends,
// with the context's error. The socket is non-blocking, is not inherited by
// the programs that jobs start, and never raises SIGPIPE.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vw::platform {

// The peer closed the connection; a read sees it by identity.
extern const Error ErrPeerClosed;

class TcpStream {
 public:
  using Steady = std::chrono::steady_clock;

  // ctx ends every wait.
  explicit TcpStream(const Context& ctx) : ctx_(ctx) {}
  ~TcpStream() { Close(); }
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Every wait from now on ends at d and fails with timeoutText.
  void SetDeadline(Steady::time_point d, std::string timeoutText) {
    deadline_ = d;
    timeoutText_ = std::move(timeoutText);
  }

  // Looks host up (a numeric address at once; a name on a thread of its
  // own, left behind when the wait ends first: "lookup <host>: timed out",
  // "lookup <host>: no such host") and connects to its addresses in turn
  // until one answers. The deadline covers every address.
  Status Dial(const std::string& host, int port);
  bool IsOpen() const { return fd_ >= 0; }

  // Sends all of data.
  Status WriteAll(std::string_view data);
  // Appends the next bytes that arrive (at least one) to into;
  // ErrPeerClosed when the peer has closed.
  Status ReadSome(std::string& into);
  // Sends what the socket takes at once, without waiting; failures are
  // ignored (a farewell before Close).
  void TrySend(std::string_view data);
  void Close();

 private:
  Status wait(short events);

  Context ctx_;
  Steady::time_point deadline_ = Steady::now();
  std::string timeoutText_ = "timed out";
  int fd_ = -1;
};

}  // namespace vw::platform
