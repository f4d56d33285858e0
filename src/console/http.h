// The HTTP/1.1 server of the local console and of the central console's
// listener.
//
// cpp-httplib reads a request with a limit per read only: a client that
// sends one header line every few seconds keeps its connection, and with it
// one of the server's threads, for as long as it likes, so a few dozen such
// clients stopped the console from answering. This server reads every
// request's head and body on one thread that waits on all connections at
// once, each under a total time limit, and holds a bounded number of
// connections: when a new one comes while all places are taken, the one that
// has waited longest for its client (a finished one first, then an idle
// keep-alive one, then one whose request is still arriving) is closed to make
// room. Only complete requests reach the handlers, which run on a pool of
// worker threads; a connection whose handler runs is never closed for room.
//
// Requests are parsed into httplib::Request (method, path with %-escapes
// decoded, query parameters, headers, body, peer address) and answered from
// the httplib::Response the handler fills, so handlers are those of the
// library's server. Bodies come with Content-Length or chunked; anything
// else is refused. A request asking "Expect: 100-continue" gets its interim
// answer once the head has passed beforeBody.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <httplib.h>
#include <openssl/ssl.h>

namespace vw::console {

using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

struct HttpLimits {
  size_t maxConnections = 64;  // connections held at once, busy ones included
  size_t workers = 32;         // handlers that run side by side
  // From a connection's start (the TLS handshake included), or from the
  // first byte of a later request on it, to the end of the request's head.
  std::chrono::milliseconds head{10'000};
  // From the end of the head to the end of the body.
  std::chrono::milliseconds body{120'000};
  // A kept-alive connection's wait for its next request.
  std::chrono::milliseconds idle{5'000};
  // After an answer that ends the connection: time for the client to read it
  // while what it still sends is read and dropped.
  std::chrono::milliseconds linger{2'000};
  // Writing an answer fails when the client takes nothing for this long.
  std::chrono::milliseconds writeStall{20'000};
  size_t maxHeadBytes = 64u << 10;  // request line and headers
  size_t maxHeaders = 100;
  size_t maxBody = 32u << 20;
};

struct HttpOptions {
  // Answers every complete request (any method, any path). An exception is
  // answered as status 500 through onError, never with its text.
  HttpHandler handler;
  // Runs once a request's head is read, before its body: true when it has
  // answered w. The body is then never read and the connection ends after
  // the answer. Runs on the server's own thread: it must not block.
  std::function<bool(const httplib::Request&, httplib::Response&)> beforeBody;
  // Fills an answer the server gives by itself; w.status is set: 400 (bad
  // request), 408 (head or body too slow), 413 (body over the limit), 431
  // (head over the limit), 500 (the handler threw), 503 (every place held
  // by a request under way). Without it the answer has no body.
  std::function<void(httplib::Response& w)> onError;
  // Serves TLS when set: loads the certificate and settings into the context.
  std::function<bool(SSL_CTX&)> tls;
  // The clock of every time limit; the steady clock when null. A test that
  // moves its own clock calls Wake so that the limits are looked at again.
  SteadyNow now;
  HttpLimits limits;
};

class HttpServer {
 public:
  explicit HttpServer(HttpOptions opts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // False when the TLS context could not be made.
  bool valid() const;

  // Serves the listening socket listenFd (owned from now on, closed on
  // return) until Stop, then waits for the handlers under way. Runs once;
  // the server must outlive it.
  void Serve(int listenFd);

  // Ends Serve (also when called before it starts): no new connection is
  // taken, waiting ones are closed, answers under way are finished.
  void Stop();

  // Makes the serving thread look at its time limits now.
  void Wake();

  // The connections held now, busy ones included, and those of them that
  // wait for their client (no handler answers them).
  size_t connections() const;
  size_t waiting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vw::console
