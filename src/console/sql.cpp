// The SQL Server connection test of the job editor.
#include "console/jobs.h"

#include "base/context.h"
#include "base/text.h"
#include "console/envelope.h"
#include "engine/config.h"
#include "engine/handoff.h"
#include "platform/winsys.h"

namespace vw::console {

void JobRoutes::hSQLTest(const httplib::Request& r, httplib::Response& w) {
  engine::SQLOptions opts;
  std::string pass, jobID;
  (void)readJSON(r, [&](LooseDecoder& d) {
    d.Get("instance", opts.Instance);
    d.Get("auth", opts.Auth);
    d.Get("user", opts.User);
    d.Get("databases", opts.Databases);
    d.Get("pass", pass);
    d.Get("job_id", jobID);
  });
  // A stored password never goes to a server the request names unless it is
  // the one it was stored for: a "pass_enc" in the request is ignored, and a
  // job's stored password is reused only for that job's own instance and
  // user.
  if (!pass.empty()) {
    auto enc = platform::protect(pass);
    if (!enc) {
      writeErr(w, 400, enc.error().message());
      return;
    }
    opts.PassEnc = *enc;
  } else {
    engine::Settings s = store_.Get();
    for (const auto& j : s.Jobs) {
      if (j.ID != jobID || jobID.empty() || !j.SQL) continue;
      if (EqualFoldAscii(TrimSpace(j.SQL->Instance), TrimSpace(opts.Instance)) &&
          EqualFoldAscii(TrimSpace(j.SQL->User), TrimSpace(opts.User))) {
        opts.PassEnc = j.SQL->PassEnc;
      }
    }
  }
  auto list = engine::sqlListFunc();
  if (!list) {
    writeErr(w, 400, engine::kSQLNotAvailable);
    return;
  }
  auto names = list(Context::Background(), opts);
  if (!names) {
    writeErr(w, 400, names.error().message());
    return;
  }
  writeJSON(w, Json{{"databases", *names}});
}

}  // namespace vw::console
