// The service body and the console's address.
//
// serve runs every part of the service in its start-up order, then waits
// for the stop signal and stops them in order:
//   protect the data folder, wire the hand-offs (handoffs.h), start crash
//   capture, trim the run history, load the settings, import version 1's jobs
//   once (engine/migrate.h), make the job manager
//   and the console server, start the scheduler, the central console's
//   loop and the agent's loop, open the console listener
//   on 127.0.0.1 and the console port (console/listen.h: 30 attempts, one
//   second apart, the port read anew for each), serve it on a thread of its
//   own; on the stop signal: stop every task (20 s at most), shut the
//   console down (3 s at most for open requests), return.
// A console port that stays busy leaves the service running without its
// console; that is written to stderr once the attempts are used up. Tests
// of a busy port shorten the wait between attempts with VW_LISTEN_RETRY_MS
// (milliseconds), and VW_AGENT_SECOND_MS the length of a second of the
// agent's waits between syncs.
//
// The console port is QMB_PORT when set and not empty, else "47820". It is
// read at every use (banner, each listen attempt, each ping, the console
// address) so that all of them agree even when the variable changes.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"

namespace vw::app {

inline constexpr const char* kDefaultPort = "47820";

// How long the tasks get to stop, and open requests to finish.
inline constexpr std::chrono::seconds kStopTasksLimit{20};
inline constexpr std::chrono::seconds kStopConsoleLimit{3};

std::string consolePort();
// "http://127.0.0.1:<port>/"
std::string consoleAddress();
// "http://127.0.0.1:<port>/api/ping"
std::string pingAddress();

// The one-line banner of the foreground role (without the line feed):
// "Vaultwick <version> console on http://127.0.0.1:<port>/  data: <data folder>".
std::string banner();

// The service body. Returns after an orderly stop once stop ends. The
// result is true when everything it started has ended (tasks, console
// requests, scheduler) and its objects were released; false when something
// outlived its limit and was left running: the caller then ends the process
// without running static destructors under it.
bool serve(const Context& stop);

}  // namespace vw::app
