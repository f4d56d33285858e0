// The launcher: the role of the program started without a switch (or with
// one it does not know). It makes sure the service runs and opens the
// console window:
//   1. a ping; when it fails, start the installed service with the user's
//      rights and ping up to 40 times, 500 ms apart;
//   2. still nothing: start this program elevated with "--install-service"
//      and ping up to 60 times, 500 ms apart;
//   3. an answer opens the console window at the console address; none
//      shows the "service is not running" error box.
// Failures to start the service or the elevated copy are not reported:
// only the pings decide.
#pragma once

#include <chrono>

namespace vw::app {

inline constexpr int kPingsAfterStart = 40;
inline constexpr int kPingsAfterInstall = 60;
inline constexpr std::chrono::milliseconds kPingInterval{500};
inline constexpr std::chrono::seconds kPingLimit{2};

// Whether a console answers GET /api/ping on the console port with status
// 200 within kPingLimit.
bool pingService();

// The launcher role; returns when the window was opened or the error shown.
void launcher();

}  // namespace vw::app
