// The one SMTP sender of the program: backup-run reports (report.h), the
// console's test mail and the central console's reports all go through
// SendMail.
//
// Contract:
//  - SendMail keeps no state and may run on several threads at once. It does
//    not look at EmailSettings::Enabled or ::When: callers decide whether to
//    send.
//  - Every failure is one sentence for the user, shown unchanged (the steps
//    and their sentences are listed at SendMail). Nothing is retried.
//  - The connection is TLS from the first byte ("ssl"), upgraded with
//    STARTTLS ("starttls") or plain (anything else). TLS checks the server's
//    certificate against the system's trusted roots and the configured host
//    name (or IP address).
//  - The password is sent (AUTH PLAIN) only over TLS or to "localhost",
//    127.0.0.1 or ::1.
//  - Nothing taken from settings, jobs or the computer's name can add a mail
//    header or an SMTP command: addresses holding a line break, a control
//    character, "<" or ">" are refused, control characters never reach the
//    subject, and the greeting name is cut down to host-name characters.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/config.h"

namespace vw::engine {

// The sender's limits and trust roots. Production passes the defaults.
struct MailOptions {
  // A PEM file of trusted roots used in place of the system's; for tests,
  // whose mail server has a certificate of their own making.
  std::string caFile;
  // Connecting, the TLS handshake of "ssl" included.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(20)};
  // One limit over the whole dialogue after connecting.
  std::chrono::milliseconds dialogueTimeout{std::chrono::seconds(60)};
};

// The display name of every message's From header.
inline constexpr const char* kMailDisplayName = "Vaultwick Backup";

// Splits at commas, semicolons and blanks (the blank character only), drops
// empty pieces and keeps those holding an "@".
std::vector<std::string> splitAddrs(std::string_view text);

// "host:port" as shown in messages: port 0 is 587, and a host holding ":"
// (an IPv6 address) is put in square brackets.
std::string mailServerAddress(const EmailSettings& settings);

// Steps 1 and 2 of SendMail below: whether the settings name a server, a
// recipient and a sender that a message could go to, with SendMail's own
// sentence when they do not. Nothing is connected.
Status checkMailSettings(const EmailSettings& settings);

// Sends one HTML message to every recipient of settings.To. Steps and their
// failures ("%v" is the failure's own text):
//  1. no host or no recipient: "email settings are incomplete (server and To
//     address are needed)"
//  2. sender (From, else User) without "@": "please enter the From email
//     address"; an address with a line break, control character, "<" or ">":
//     `the email address "%s" is not valid`
//  3. the stored password that cannot be read: that error, unchanged
//  4. connecting (within connectTimeout): "cannot connect to the email server
//     <host:port>: %v"
//  5. greeting: "email server error: %v"
//  6. "starttls" without STARTTLS offered: "the email server does not support
//     STARTTLS; try SSL on port 465"; a failed upgrade: "secure connection
//     failed: %v"
//  7. with a user name, AUTH PLAIN: "email login failed: %v (for Gmail use an
//     App Password)"
//  8. "sender rejected: %v"; "recipient <address> rejected: %v" for the
//     first recipient refused
//  9. DATA, the message and QUIT: the server's reply or the connection's
//     failure as it is.
// ctx ends the send at once (its error becomes the step's %v); its deadline,
// when earlier, shortens both limits.
Status SendMail(std::string_view subject, std::string_view htmlBody, const EmailSettings& settings,
                const Context& ctx = Context::Background(), const MailOptions& opts = {});

}  // namespace vw::engine
