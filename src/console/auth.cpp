/*
 * Guards the console with one password and a table of login sessions held in memory. The
 * password's salt and hash live in the settings store, while tokens, the wrong-login count and its
 * time live in Sessions under mu_. Setup, login and password change each run the same way: read
 * the request, check it, hash, then call newSession, which stores a token and sets the cookie that
 * loggedIn looks up later. The store is read or updated before mu_ is taken, so the two locks do
 * not nest.
 */
#include "console/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <stdexcept>

#include "base/encoding.h"
#include "base/random.h"
#include "base/text.h"
#include "base/version.h"
#include "base/winpath.h"
#include "console/envelope.h"
#include "platform/winsys.h"
#include "platform/fs.h"

namespace vw::console {

// The iteration count and the 32-byte length are not saved beside the hash, as newConsoleRecord
// keeps just salt and hash. Changing either makes every stored password stop matching.
std::string hashPassword(std::string_view password, std::string_view salt) {
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), kPasswordIterations, EVP_sha256(),
                        sizeof key, key) != 1) {
    // Only an allocation failure inside OpenSSL gets here.
    throw std::runtime_error("PBKDF2 failed");
  }
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
}

bool secretsEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths. Leaving early here tells nothing about a password, because
  // the callers compare hashes, whose length is fixed.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string resetFlag() { return winpath::Join(platform::dataDir(), "reset-password.flag"); }

std::string requestCookie(const httplib::Request& r, std::string_view name, bool* found) {
  if (found) *found = false;
  auto range = r.headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    for (const auto& part : Split(it->second, ";")) {
      std::string p = TrimSpace(part);
      auto eq = p.find('=');
      // The split is at the first '=', so a value may hold further ones. With the header x=1;
      // qmb_session="ab" the first part is passed over by name, the second is trimmed, and ab is
      // returned without its quotes.
      if (eq == std::string::npos || std::string_view(p).substr(0, eq) != name) continue;
      std::string v = p.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (found) *found = true;
      return v;
    }
  }
  return {};
}

namespace {

// The stored salt; a damaged one gives the bytes of its whole groups before
// the damage, so that a hand-edited file still checks the same way.
std::string storedSalt(std::string_view text) {
  std::string out;
  // Each group of four characters decodes on its own. A 16-byte salt is stored as 24 characters,
  // six groups: five give 3 bytes each and the padded last one gives 1. One to three characters
  // left over at the end are ignored.
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    auto part = Base64Decode(text.substr(i, 4));
    if (!part) break;
    out += *part;
  }
  return out;
}

// The console record after a setup or a change. Fails only when the random
// source fails.
Result<engine::ConsoleAuth> newConsoleRecord(std::string_view password, bool noPassword) {
  // Without a password, Salt and Hash stay empty. The empty Hash matters elsewhere: hLogin refuses
  // every password against it, and hPassword then asks for no old password.
  engine::ConsoleAuth rec;
  rec.SetupDone = true;
  rec.NoPassword = noPassword;
  if (!noPassword) {
    VW_ASSIGN(std::string salt, RandomBytes(kSaltBytes));
    rec.Salt = Base64Encode(salt);
    rec.Hash = hashPassword(password, salt);
  }
  return rec;
}

std::string sessionCookie(std::string_view token) {
  // Max-Age repeats kSessionLife in seconds (12 x 3600 = 43200) and has to be changed along with
  // it. The expiry in sessions_ is what loggedIn enforces, whatever the browser does with the
  // cookie.
  return std::string(kSessionCookie) + "=" + std::string(token) +
         "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict";
}

}  // namespace

Sessions::Sessions(engine::Store& store, const Clock& clock, SleepFn sleep,
                   std::function<std::string()> computerName)
    : store_(store), clock_(clock), sleep_(std::move(sleep)), computerName_(std::move(computerName)) {}

size_t Sessions::countForTest() {
  std::lock_guard<std::mutex> lk(mu_);
  return sessions_.size();
}

Status Sessions::newSession(httplib::Response& w) {
  // The token is drawn before anything is changed, so a failing random source leaves the table and
  // the response as they were.
  VW_ASSIGN(std::string token, RandHex(kTokenBytes));
  Time now = clock_.Now();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Expired entries are dropped here, when a new session is made, and not by a timer. Until then
    // they stay in the table, which is why loggedIn compares the expiry itself.
    std::erase_if(sessions_, [&](const auto& s) { return s.second.Before(now); });
    sessions_[token] = now.Add(kSessionLife);
  }
  w.set_header("Set-Cookie", sessionCookie(token));
  return Ok();
}

bool Sessions::loggedIn(const httplib::Request& r) {
  engine::Settings s = store_.Get();
  // Both flags are needed: a record that is not set up lets nobody in by this path, even with
  // NoPassword set.
  if (s.Console.SetupDone && s.Console.NoPassword) return true;
  bool found = false;
  std::string token = requestCookie(r, kSessionCookie, &found);
  if (!found) return false;
  Time now = clock_.Now();
  std::lock_guard<std::mutex> lk(mu_);
  auto it = sessions_.find(token);
  return it != sessions_.end() && now.Before(it->second);
}

// The record is replaced first, then the sessions are cleared, and the flag is removed last. If
// the process stops midway the flag is still there, and the next call repeats the reset.
void Sessions::checkReset() {
  std::string flag = resetFlag();
  if (!platform::Exists(flag)) return;
  (void)store_.Update([](engine::Settings& s) {
    s.Console = engine::ConsoleAuth{};
    return Ok();
  });
  {
    std::lock_guard<std::mutex> lk(mu_);
    clearSessionsLocked();
  }
  (void)platform::fs().Remove(flag);
}

void Sessions::hSession(const httplib::Request& r, httplib::Response& w) {
  // Must come before the settings are read, so that this same reply already shows the state after
  // a reset.
  checkReset();
  engine::Settings s = store_.Get();
  Json out = Json::object();
  out["setup_needed"] = !s.Console.SetupDone;
  out["logged_in"] = loggedIn(r);
  out["no_password"] = s.Console.NoPassword;
  out["version"] = kVersion;
  out["computer"] = computerName_();
  writeJSON(w, out);
}

void Sessions::hSetup(const httplib::Request& r, httplib::Response& w) {
  std::string password;
  bool noPassword = false;
  (void)readJSON(r, [&](LooseDecoder& d) {
    d.Get("password", password);
    d.Get("no_password", noPassword);
  });
  // An early answer that spares the slow hash. The decision that counts is the second test, inside
  // Update.
  if (store_.Get().Console.SetupDone) {
    writeErr(w, 409, "Already set up. Please log in.");
    return;
  }
  if (!noPassword && password.size() < kMinPasswordBytes) {
    writeErr(w, 400, "Password must be at least 6 characters.");
    return;
  }
  auto rec = newConsoleRecord(password, noPassword);
  if (!rec) {
    writeErr(w, 500, rec.error().message());
    return;
  }
  // The first-run test is repeated under the store's lock, so that of two
  // setups sent at once only one sets the password.
  bool already = false;
  (void)store_.Update([&](engine::Settings& s) -> Status {
    if (s.Console.SetupDone) {
      already = true;
      return Fail("already set up");
    }
    s.Console = *rec;
    return Ok();
  });
  if (already) {
    writeErr(w, 409, "Already set up. Please log in.");
    return;
  }
  // The record has already gone to the store here. When this fails the reply is 500, yet setup
  // counts as done, so the browser goes on through hLogin and not through another setup.
  if (auto st = newSession(w); !st) {
    writeErr(w, 500, st.error().message());
    return;
  }
  w.status = 204;
}

void Sessions::hLogin(const httplib::Request& r, httplib::Response& w) {
  std::string password;
  (void)readJSON(r, [&](LooseDecoder& d) { d.Get("password", password); });
  {
    // The attempt counts as wrong from here on; a right password takes the
    // count back below. Counting before the slow check keeps parallel
    // guesses inside the limit.
    std::lock_guard<std::mutex> lk(mu_);
    Time now = clock_.Now();
    // A refused attempt returns before failAt_ is touched, so trying again does not lengthen the
    // wait. With five wrong logins, the last at 12:00:00, a try at 12:00:29 gets 429. One at
    // 12:00:30 is let through, becomes the sixth and starts a new 30 seconds if wrong.
    if (fails_ >= kMaxFails && now.Sub(failAt_) < kFailWindow) {
      writeErr(w, 429, "Too many wrong attempts. Wait 30 seconds and try again.");
      return;
    }
    fails_++;
    failAt_ = now;
  }
  engine::Settings s = store_.Get();
  // The hash test comes first, so with no password stored nothing is hashed and the answer is the
  // same "Wrong password."
  bool right = !s.Console.Hash.empty() &&
               secretsEqual(hashPassword(password, storedSalt(s.Console.Salt)), s.Console.Hash);
  if (!right) {
    // Runs with mu_ released, so one waiting request does not hold up the session checks of
    // others.
    sleep_(kWrongPasswordDelay);
    writeErr(w, 401, "Wrong password.");
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    fails_ = 0;
  }
  if (auto st = newSession(w); !st) {
    writeErr(w, 500, st.error().message());
    return;
  }
  w.status = 204;
}

void Sessions::hPassword(const httplib::Request& r, httplib::Response& w) {
  std::string oldPassword, newPassword;
  bool noPassword = false;
  (void)readJSON(r, [&](LooseDecoder& d) {
    d.Get("old", oldPassword);
    d.Get("new", newPassword);
    d.Get("no_password", noPassword);
  });
  engine::Settings s = store_.Get();
  // With no hash stored there is no old password to prove, which is how a console without a
  // password gets its first one. A wrong old password answers 400 here; it neither waits nor adds
  // to fails_.
  if (!s.Console.Hash.empty() &&
      !secretsEqual(hashPassword(oldPassword, storedSalt(s.Console.Salt)), s.Console.Hash)) {
    writeErr(w, 400, "The current password is wrong.");
    return;
  }
  if (!noPassword && newPassword.size() < kMinPasswordBytes) {
    writeErr(w, 400, "New password must be at least 6 characters.");
    return;
  }
  // Salt and hash are made before Update, so the slow hashing does not run inside the store's
  // callback.
  auto rec = newConsoleRecord(newPassword, noPassword);
  if (!rec) {
    writeErr(w, 500, rec.error().message());
    return;
  }
  (void)store_.Update([&](engine::Settings& live) {
    live.Console = *rec;
    return Ok();
  });
  // A new password ends every session made with the old one; the browser
  // that changed it gets a fresh session below.
  {
    std::lock_guard<std::mutex> lk(mu_);
    clearSessionsLocked();
  }
  // Has to follow the clearing above, or the new session would be erased with the rest. If it
  // fails, the new password stands and the browser must log in with it.
  if (auto st = newSession(w); !st) {
    writeErr(w, 500, st.error().message());
    return;
  }
  w.status = 204;
}

void Sessions::hLogout(const httplib::Request& r, httplib::Response& w) {
  bool found = false;
  std::string token = requestCookie(r, kSessionCookie, &found);
  if (found) {
    std::lock_guard<std::mutex> lk(mu_);
    sessions_.erase(token);
  }
  // The Path must equal the one in sessionCookie, or the browser would treat this as a different
  // cookie and keep the old one. A request without the cookie gets the same 204.
  w.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0");
  w.status = 204;
}

}  // namespace vw::console
