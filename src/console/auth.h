// Login, sessions and the console password.
//
// The console password is stored in the settings' "console" record as
// hashPassword of it with a 16-byte random salt. A right login gives a
// session: a 48-hex-character token in the cookie "qmb_session", valid 12
// hours from its creation and never extended, held in memory only.
//
// Wrong logins are slowed down for the whole console: each one waits 700 ms,
// and after five in a row every attempt within 30 seconds of the last wrong
// one is refused without looking at the password. An attempt is counted
// before its password is checked, so guesses sent in parallel cannot slip
// past the limit while their hashes run.
//
// A password change ends every other session. The command line's
// "--reset-password" creates the reset flag file; the next request that
// needs login (or asks for the session state) forgets the password and every
// session.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <httplib.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/timeval.h"
#include "engine/config.h"

namespace vw::console {

inline constexpr const char* kSessionCookie = "qmb_session";
inline constexpr std::chrono::hours kSessionLife{12};
inline constexpr int kPasswordIterations = 200000;
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kTokenBytes = 24;
inline constexpr int kMaxFails = 5;
inline constexpr std::chrono::seconds kFailWindow{30};
inline constexpr std::chrono::milliseconds kWrongPasswordDelay{700};
// A password (the console's or a backup's) counts only when it is at least
// this many bytes long in UTF-8.
inline constexpr size_t kMinPasswordBytes = 6;

// PBKDF2-HMAC-SHA-256 of the password's bytes with the raw salt bytes,
// 200000 iterations, 32 bytes, as padded standard base64 (44 characters).
std::string hashPassword(std::string_view password, std::string_view salt);

// Equal length and every byte equal, in time independent of where they
// differ.
bool secretsEqual(std::string_view a, std::string_view b);

// The reset flag: "reset-password.flag" in the data folder. Only its
// existence counts.
std::string resetFlag();

// The value of the first cookie of that name in the request's Cookie
// headers; found is false when there is none.
std::string requestCookie(const httplib::Request& r, std::string_view name, bool* found = nullptr);

// The login and session routes, and the session table the guard asks.
//
// Locks: mu_ guards sessions_, fails_ and failAt_; it is never held while
// the settings store's lock is taken or a password is hashed.
class Sessions {
 public:
  // Waits after a wrong login (kWrongPasswordDelay); tests record the wait.
  using SleepFn = std::function<void(std::chrono::milliseconds)>;
  // store and clock must outlive the sessions.
  Sessions(engine::Store& store, const Clock& clock, SleepFn sleep,
           std::function<std::string()> computerName);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Creates a session and sets its cookie on w. Fails only when the secure
  // random source fails; then no session exists and no cookie is set.
  Status newSession(httplib::Response& w);
  // Whether the request may use routes that need login.
  bool loggedIn(const httplib::Request& r);
  // Applies a pending password reset (the reset flag file).
  void checkReset();

  void hSession(const httplib::Request& r, httplib::Response& w);
  void hSetup(const httplib::Request& r, httplib::Response& w);
  void hLogin(const httplib::Request& r, httplib::Response& w);
  void hLogout(const httplib::Request& r, httplib::Response& w);
  void hPassword(const httplib::Request& r, httplib::Response& w);

  // Number of live entries of the session table (expired ones included);
  // for tests.
  size_t countForTest();

 private:
  // Removes every session; the caller holds mu_.
  void clearSessionsLocked() { sessions_.clear(); }

  engine::Store& store_;
  const Clock& clock_;
  SleepFn sleep_;
  std::function<std::string()> computerName_;

  std::mutex mu_;  // guards sessions_, fails_, failAt_
  std::map<std::string, Time> sessions_;  // token -> expiry
  int fails_ = 0;                         // wrong logins since the last right one
  Time failAt_;                           // time of the last wrong login
};

}  // namespace vw::console
