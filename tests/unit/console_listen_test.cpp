// The console's listen attempts at start-up, on real loopback sockets, with
// the waits between attempts recorded instead of slept.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "console/listen.h"

namespace vw::console {
namespace {

using std::chrono::milliseconds;

// Another program listening on a free loopback port until Close.
class BusyPort {
 public:
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~BusyPort() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether a client reaches 127.0.0.1:port.
bool connects(const std::string& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(ConsoleListen, AttemptsWhileThePortIsBusy) {
  struct Case {
    std::string name;
    int releaseAfterWait;  // the wait after which the port is free; 0: never
    int stopAtWait;        // the wait that a stop cuts short; 0: none
    int attempts;          // attempts made
    int waits;             // waits between them
    bool listening;
  };
  const Case cases[] = {
      {"busy for good: 30 attempts, a second apart", 0, 0, 30, 29, false},
      {"released during the third wait", 3, 0, 4, 3, true},
      {"stopped during the second wait", 0, 2, 2, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusyPort busy;
    const std::string port = busy.port();
    int attempts = 0;
    std::vector<milliseconds> waits;
    platform::Listening ln = listenWithRetry(
        [&] {
          ++attempts;
          return port;
        },
        ListenRetry{}, [&](milliseconds d) {
          waits.push_back(d);
          if (static_cast<int>(waits.size()) == c.releaseAfterWait) busy.Close();
          return static_cast<int>(waits.size()) == c.stopAtWait;
        });
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(waits, std::vector<milliseconds>(c.waits, milliseconds(1000)));
    if (c.listening) {
      ASSERT_GE(ln.fd, 0) << ln.err;
      EXPECT_TRUE(connects(port));
      ::close(ln.fd);
    } else {
      EXPECT_EQ(ln.fd, -1);
      EXPECT_EQ(ln.err, "Address already in use");
    }
  }
}

// The port is read anew for each attempt: a variable set right after a bad
// value is taken at the next one.
TEST(ConsoleListen, PortIsReadForEachAttempt) {
  BusyPort spare;
  const std::string port = spare.port();
  spare.Close();
  std::vector<std::string> given = {"47820x", "65536", port};
  size_t next = 0;
  platform::Listening ln = listenWithRetry([&] { return given[std::min(next++, given.size() - 1)]; },
                                           ListenRetry{5, milliseconds(1)}, [&](milliseconds) {
                                             return false;
                                           });
  EXPECT_EQ(next, 3u);
  ASSERT_GE(ln.fd, 0) << ln.err;
  EXPECT_TRUE(connects(port));
  ::close(ln.fd);

  EXPECT_EQ(platform::ListenLoopback("47820x").err, "invalid port \"47820x\"");
  EXPECT_EQ(platform::ListenLoopback("65536").err, "invalid port \"65536\"");
}

}  // namespace
}  // namespace vw::console
