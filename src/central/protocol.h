// The wire between a central console and its agents, and the records the
// central keeps of them.
//
// Two requests travel over HTTPS: POST /agent/enroll (the join key in the
// body) and POST /agent/sync (the agent's id and token in the headers
// X-VW-Agent and X-VW-Token). Bodies are JSON objects; times are RFC 3339
// with the writer's offset, a time never set is the zero time. Readers match
// member names without regard to case, read null lists as empty, and refuse a
// member of the wrong type, nesting deeper than kMaxDepth, or more entries
// than the caps below: what an agent or a central sends is outside input.
//
// The join code is "VW1-" and the unpadded base64url of a JSON object with
// the central's addresses ("u"), its certificate fingerprint ("f"), the join
// key ("k") and its host name ("n").
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeval.h"
#include "engine/config.h"
#include "engine/history.h"
#include "engine/schedule.h"

namespace vw::console {

// Deepest nesting of objects and lists any reader here accepts.
inline constexpr int kMaxDepth = 32;
// Caps of one sync request.
inline constexpr size_t kMaxSyncRuns = 300;   // runs per sync (the agent sends at most 300)
inline constexpr size_t kMaxSyncItems = 2000;  // jobs, tasks, job errors, done commands
// Body limits: an enrolment, a sync, and an answer read by the agent.
inline constexpr size_t kMaxEnrollBody = 1u << 20;
inline constexpr size_t kMaxSyncBody = 16u << 20;
inline constexpr size_t kMaxAnswerBody = 32u << 20;

// The text the central answers a refused enrolment with, and the text of a
// removed agent.
inline constexpr const char* kJoinRefused =
    "The join code is not valid any more. Copy a new one from the Central Console.";
inline constexpr const char* kRemovedMessage =
    "This computer was removed from the Central Console. Join again with a new code.";
inline constexpr const char* kPinMismatch = "this is not the Vaultwick Central Console of the join code";

// Parses text as one JSON document, refusing nesting deeper than kMaxDepth
// before the parser sees it.
Result<Json> ParseBounded(std::string_view text);

struct agentInfo {
  std::string Computer;
  std::string OS;
  std::string Version;
  bool ServerOS = false;
  std::string Company;

  Json ToJSON() const;
  Status FromJSON(const Json& j);
};

struct agentJob {
  std::string ID, Name, Type;
  bool Enabled = false;
  bool Managed = false;
  std::vector<std::string> Sources;
  std::string Dest;
  engine::Schedule Sched;
  std::string ScheduleText;
  std::optional<engine::RunRecord> LastRun;  // absent when none
  Time LastGood;
  std::optional<Time> NextRun;  // absent when paused or without a slot
  bool DestOK = false;
  int64_t Size = 0;

  Json ToJSON() const;
  Status FromJSON(const Json& j);
};

struct agentTask {
  std::string ID, Kind, JobID, JobName, Phase;
  int Pct = -1;

  Json ToJSON() const;
  Status FromJSON(const Json& j);
};

struct agentCmd {
  std::string ID;
  std::string Type;  // "run"
  std::string JobID;
  Time At;           // "time": when it was queued

  Json ToJSON() const;
  Status FromJSON(const Json& j);
};

struct syncIn {
  agentInfo Info;
  std::vector<agentJob> Jobs;
  std::vector<agentTask> Tasks;
  std::vector<engine::RunRecord> Runs;  // oldest first
  std::map<std::string, std::string> JobErrors;
  std::vector<std::string> DoneCmds;

  Json ToJSON() const;
  Status FromJSON(const Json& j);
};

struct syncJob {
  engine::Job Job;
  std::string Password;  // clear; absent when none
  std::string NetUser;
  std::string NetPass;   // clear; absent when none
  std::string Hash;      // change mark

  Json ToJSON() const;
  Status FromJSON(const Json& j);
};

struct syncOut {
  std::string Central;
  std::vector<syncJob> Managed;
  std::vector<agentCmd> Cmds;
  Time Ack;
  int Interval = 0;
  bool Removed = false;
  std::string Message;

  Json ToJSON() const;
  Status FromJSON(const Json& j);
  // The answer to an unknown agent or a wrong token.
  static syncOut RemovedAnswer();
};

struct enrollIn {
  std::string Key;
  agentInfo Info;
  std::string ID;

  Json ToJSON() const;
  Status FromJSON(const Json& j);
};

struct enrollOut {
  std::string AgentID;
  std::string Token;
  std::string Central;

  Json ToJSON() const;
  Status FromJSON(const Json& j);
};

// A managed job as the central keeps it for one agent.
struct managedJob {
  engine::Job Job;
  std::string PassEnc;     // stored form; absent when empty
  std::string NetUser;
  std::string NetPassEnc;  // stored form; absent when empty
  Time Updated;

  Json ToJSON() const;
  Status FromJSON(const Json& j);
};

// One line of the central's run log.
struct centralRun {
  std::string Agent;
  std::string Computer;
  engine::RunRecord Rec;

  Json ToJSON() const;
  Status FromJSON(const Json& j);
};

// One joined computer.
struct agentRec {
  std::string ID;
  std::string TokenHash;
  Time Joined;
  Time LastSeen;
  std::string IP;
  agentInfo Info;
  std::vector<agentJob> Jobs;
  std::vector<agentTask> Tasks;
  std::map<std::string, std::string> JobErrors;  // absent when empty
  std::vector<managedJob> Managed;
  std::vector<agentCmd> Cmds;
  Time Ack;

  Json ToJSON() const;
  Status FromJSON(const Json& j);
};

// The content of "agents.json".
struct centralState {
  std::map<std::string, agentRec> Agents;
  Time LastRound;
  Time LastDaily;
  Time LastSummary;
  std::string SummaryErr;  // absent when empty

  Json ToJSON() const;
  Status FromJSON(const Json& j);
};

// What a join code carries.
struct joinCode {
  std::vector<std::string> URLs;  // "u"
  std::string Fingerprint;        // "f"
  std::string Key;                // "k"
  std::string Name;               // "n"
};

inline constexpr const char* kNotJoinCode =
    "This is not a Vaultwick join code. Copy it from Central Console \xE2\x80\xBA Add computers.";
inline constexpr const char* kIncompleteJoinCode = "The join code is incomplete. Copy the whole code again.";

// "VW1-" + base64url (unpadded) of {"u","f","k","n"} in that order.
std::string EncodeJoinCode(const joinCode& c);
// Every white-space character is removed first; kNotJoinCode or
// kIncompleteJoinCode on refusal ("n" may be missing).
Result<joinCode> parseJoinCode(std::string_view text);

// SHA-256 of the token's text as 64 lower-case hex characters.
std::string hashToken(std::string_view token);
// The change mark of a managed job: the first 8 bytes of SHA-256 over the
// decimal Unix nanoseconds of updated followed by the job's id, as 16 hex
// characters.
std::string changeMark(const Time& updated, std::string_view jobID);
// Equal length and equal bytes, compared in time independent of where they
// differ.
bool equalSecret(std::string_view a, std::string_view b);
// The key under which a run is stored once: its id, or for a record without
// one, its job, start and finish.
std::string runKey(const engine::RunRecord& r);

}  // namespace vw::console
