// Network sockets of the service on the host.
//
// ListenLoopback opens the console's listening socket. cpp-httplib would
// bind with SO_REUSEPORT, which lets a second instance bind the same port
// and share its connections; this socket takes only SO_REUSEADDR (a restart
// binds at once despite connections left in TIME_WAIT, while a port that
// another program listens on stays busy), is not inherited by the programs
// that jobs start, and queues 128 connections, so a burst (the page loading
// while it polls, several tabs) is not reset.
#pragma once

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

}  // namespace vw::platform
