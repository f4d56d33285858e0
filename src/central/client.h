// The agent's HTTPS client: libcurl with the central's certificate pinned.
//
// The pin is checked inside the TLS handshake, before a byte of the request
// (and so before the token) is sent: the server must present a
// certificate, and the SHA-256 of its DER bytes must equal the fingerprint
// of the join code (compared without regard to case). Chain and host name
// are not checked; the pin takes their place. No proxy, no session reuse
// (a resumed session would skip the check), no redirects; 10 seconds for
// connecting and the handshake, a whole-request limit, and answers read up
// to kMaxAnswerBody.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vw::console {

class pinnedClient {
 public:
  pinnedClient(std::string fingerprint, std::chrono::seconds timeout);
  ~pinnedClient();
  pinnedClient(const pinnedClient&) = delete;
  pinnedClient& operator=(const pinnedClient&) = delete;

  // One POST of the protocol: body as JSON with "Content-Type:
  // application/json" and the given headers. Status 200 gives the decoded
  // answer; any other status an error with the answer's "error" text, else
  // "HTTP <status>"; a transport failure an error naming the request
  // ("Post \"<url>\": <cause>").
  Result<Json> postJSON(const std::string& url, const std::map<std::string, std::string>& headers,
                        const Json& body);

  struct state;  // the handle and what a request collects

 private:
  std::unique_ptr<state> s_;
};

}  // namespace vw::console
