#include "console/settings.h"

#include "base/text.h"
#include "base/version.h"
#include "base/winpath.h"
#include "console/envelope.h"
#include "console/requests.h"
#include "engine/email.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/winsys.h"
#include "repo/friendly.h"

namespace vw::console {

namespace {

// The stored e-mail password goes only to the server and user it was saved
// for: a request that names another host, port or user without giving a
// password is asked for one (a request without a user needs none).
Result<std::string> keptEmailPass(const engine::EmailSettings& given, const engine::EmailSettings& stored) {
  if (stored.PassEnc.empty()) return std::string();
  auto port = [](int p) { return p == 0 ? 587 : p; };
  if (EqualFoldAscii(TrimSpace(given.Host), TrimSpace(stored.Host)) && port(given.Port) == port(stored.Port) &&
      given.User == stored.User) {
    return stored.PassEnc;
  }
  if (given.User.empty()) return std::string();
  return Fail("The e-mail server or user name changed: enter the password again.");
}

std::string withoutTrailingBackslashes(std::string s) {
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

// Text placed inside HTML.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void SettingsRoutes::hSettings(const httplib::Request&, httplib::Response& w) {
  engine::Settings s = store_.Get();
  engine::EmailSettings email = s.Email;
  email.PassEnc.clear();
  Json network = Json::array();
  for (const auto& n : s.Network) {
    network.push_back(Json{{"path", n.Path}, {"user", n.User}, {"has_pass", !n.PassEnc.empty()}});
  }
  Json out = Json::object();
  out["email"] = email.ToJSON();
  out["email_has_pass"] = !s.Email.PassEnc.empty();
  out["network"] = std::move(network);
  out["catch_up"] = s.CatchUp;
  out["max_parallel"] = s.MaxParallel;
  out["company"] = s.Company;
  out["no_password"] = s.Console.NoPassword;
  out["data_dir"] = platform::dataDir();
  out["version"] = kVersion;
  out["computer"] = computerName_();
  out["os"] = platform::osName();
  writeJSON(w, out);
}

Result<settingsIn> decodeSettingsSave(const httplib::Request& r) {
  VW_ASSIGN(Json body, readBody(r));
  if (!(body.is_object() || body.is_null())) return Fail("the request is not an object");
  // Read in place: copying the body would recurse once per nesting level.
  static const Json kNone = Json::object();
  const Json& in = body.is_null() ? kNone : body;
  LooseDecoder d(in);
  std::vector<std::string> errors;
  settingsIn out;

  if (const Json* e = d.Raw("email"); e && !e->is_null()) {
    out.email.emplace();
    out.email->DecodeJSON(*e, errors);
    out.email->PassEnc.clear();  // a stored form never comes from a request
  }
  d.Get("email_pass", out.emailPass);

  if (const Json* n = d.Raw("network"); n && !n->is_null()) {
    if (!n->is_array()) {
      errors.push_back("network is not a list");
    } else {
      out.network.emplace();
      for (const auto& e : *n) {
        netIn ni;
        if (!e.is_object()) {
          errors.push_back("network entry is not an object");
          continue;
        }
        LooseDecoder nd(e);
        nd.Get("path", ni.path);
        nd.Get("user", ni.user);
        nd.Get("pass", ni.pass);
        for (const auto& err : nd.errors()) errors.push_back(err);
        out.network->push_back(std::move(ni));
      }
    }
  }
  if (const Json* m = d.Raw("catch_up"); m && !m->is_null()) d.Get("catch_up", out.catchUp.emplace());
  if (const Json* m = d.Raw("max_parallel"); m && !m->is_null()) {
    d.Get("max_parallel", out.maxParallel.emplace());
  }
  if (const Json* m = d.Raw("company"); m && !m->is_null()) d.Get("company", out.company.emplace());
  for (const auto& err : d.errors()) errors.push_back(err);
  if (!errors.empty()) return Fail(errors.front());
  return out;
}

namespace {

// The shares of a settings save, checked, with their passwords protected;
// the first refusal's text otherwise.
Result<std::vector<engine::NetCred>> networkLogins(const std::vector<netIn>& network) {
  std::vector<engine::NetCred> creds;
  for (const auto& n : network) {
    engine::NetCred c;
    c.Path = withoutTrailingBackslashes(TrimSpace(n.path));
    if (!HasPrefix(c.Path, "\\\\")) return Fail("Network path must look like \\\\server\\share");
    c.User = TrimSpace(n.user);
    if (!n.pass.empty()) {
      VW_ASSIGN(c.PassEnc, platform::protect(n.pass));
    }
    creds.push_back(std::move(c));
  }
  return creds;
}

// Puts the checked members of a save into the live settings. A share saved
// without a password keeps the one saved for the same share; e-mail settings
// without a password keep the stored one only for the same server and user.
Status applySettings(engine::Settings& s, const settingsIn& in, std::vector<engine::NetCred> creds,
                     const std::string& emailPassEnc) {
  if (in.network) {
    for (size_t i = 0; i < creds.size(); i++) {
      if (!(*in.network)[i].pass.empty()) continue;
      creds[i].PassEnc.clear();
      for (const auto& old : s.Network) {
        if (winpath::EqualFold(old.Path, creds[i].Path)) creds[i].PassEnc = old.PassEnc;
      }
    }
    s.Network = std::move(creds);
  }
  if (in.email) {
    engine::EmailSettings e = *in.email;
    if (in.emailPass.empty()) {
      VW_ASSIGN(e.PassEnc, keptEmailPass(e, s.Email));
    } else {
      e.PassEnc = emailPassEnc;
    }
    if (e.Port == 0) e.Port = 587;
    s.Email = std::move(e);
  }
  if (in.catchUp) s.CatchUp = *in.catchUp;
  if (in.maxParallel && *in.maxParallel >= 1 && *in.maxParallel <= 4) s.MaxParallel = *in.maxParallel;
  if (in.company) s.Company = TrimSpace(*in.company);
  return Ok();
}

}  // namespace

void SettingsRoutes::hSettingsSave(const httplib::Request& r, httplib::Response& w) {
  auto decoded = decodeSettingsSave(r);
  if (!decoded) {
    writeErr(w, 400, "Bad request");
    return;
  }
  const settingsIn& in = *decoded;

  // Everything is checked and every password protected before anything
  // changes, so a refusal leaves every setting as it was.
  std::vector<engine::NetCred> creds;
  if (in.network) {
    auto checked = networkLogins(*in.network);
    if (!checked) {
      writeErr(w, 400, checked.error().message());
      return;
    }
    creds = std::move(*checked);
  }
  // Reports switched on with settings that no message could go out with
  // are refused with the sentence a test mail would give.
  if (in.email && in.email->Enabled) {
    if (auto st = engine::checkMailSettings(*in.email); !st) {
      writeErr(w, 400, st.error().message());
      return;
    }
  }
  std::string emailPassEnc;
  if (in.email && !in.emailPass.empty()) {
    auto enc = platform::protect(in.emailPass);
    if (!enc) {
      writeErr(w, 400, enc.error().message());
      return;
    }
    emailPassEnc = *enc;
  }

  auto st = store_.Update([&](engine::Settings& s) { return applySettings(s, in, creds, emailPassEnc); });
  if (!st) {
    writeErr(w, 400, st.error().message());
    return;
  }
  w.status = 204;
}

void SettingsRoutes::hEmailTest(const httplib::Request& r, httplib::Response& w) {
  engine::EmailSettings email;
  std::string emailPass;
  (void)readJSON(r, [&](LooseDecoder& d) {
    if (const Json* e = d.Raw("email"); e && !e->is_null()) {
      std::vector<std::string> ignored;
      email.DecodeJSON(*e, ignored);
      email.PassEnc.clear();  // a stored form never comes from a request
    }
    d.Get("email_pass", emailPass);
  });
  // The request's settings are tried as given; only the password may come
  // from the stored ones, and nothing is saved.
  if (!emailPass.empty()) {
    auto enc = platform::protect(emailPass);
    if (!enc) {
      writeErr(w, 400, enc.error().message());
      return;
    }
    email.PassEnc = *enc;
  } else {
    auto kept = keptEmailPass(email, store_.Get().Email);
    if (!kept) {
      writeErr(w, 400, kept.error().message());
      return;
    }
    email.PassEnc = *kept;
  }
  std::string host = computerName_();
  std::string body =
      "<div style=\"font-family:Segoe UI,Arial,sans-serif\">"
      "<h2 style=\"color:#0f766e\">Vaultwick: test email</h2>"
      "<p>Email reports from <b>" +
      htmlEscape(host) +
      "</b> are working.</p>"
      "<p style=\"color:#64748b;font-size:12px\">Vaultwick</p></div>";
  if (auto st = engine::SendMail("Vaultwick: test email from " + host, body, email); !st) {
    writeErr(w, 400, st.error().message());
    return;
  }
  writeJSON(w, Json{{"message", "Test email sent to " + email.To}});
}

void SettingsRoutes::hNetConnect(const httplib::Request& r, httplib::Response& w) {
  std::string path, user, pass;
  (void)readJSON(r, [&](LooseDecoder& d) {
    d.Get("path", path);
    d.Get("user", user);
    d.Get("pass", pass);
  });
  path = withoutTrailingBackslashes(TrimSpace(path));
  if (path.size() < 2 || !HasPrefix(path, "\\\\")) {
    writeErr(w, 400, "Type the network folder like \\\\192.168.1.10\\Backup");
    return;
  }
  std::string root = platform::shareRoot(path);
  if (root.empty()) {
    writeErr(w, 400, "Include the shared folder name, e.g. \\\\NAS\\Backup");
    return;
  }
  user = TrimSpace(user);
  if (user.empty()) {
    writeErr(w, 400, "Enter the NAS username.");
    return;
  }
  platform::disconnectShare(root);
  if (auto st = platform::connectShare(root, user, pass); !st) {
    writeErr(w, 400, "Login failed: " + st.error().message());
    return;
  }
  if (auto entries = platform::fs().ReadDir(path); !entries) {
    writeErr(w, 400, "Logged in, but " + path + " cannot be opened: " +
                         repo::FriendlyErr(entries.error()));
    return;
  }
  auto enc = platform::protect(pass);
  if (!enc) {
    writeErr(w, 400, enc.error().message());
    return;
  }
  auto st = store_.Update([&](engine::Settings& s) {
    engine::NetCred c{root, user, *enc};
    for (auto& n : s.Network) {
      if (winpath::EqualFold(withoutTrailingBackslashes(n.Path), root)) {
        n = c;
        return Ok();
      }
    }
    s.Network.push_back(c);
    return Ok();
  });
  if (!st) {
    writeErr(w, 500, "Cannot save: " + st.error().message());
    return;
  }
  writeJSON(w, Json{{"ok", true}, {"share", root}});
}

}  // namespace vw::console
