// Writes the fuzz targets' seed inputs anew (tests/fuzz/seeds), through the
// program's own writers wherever it has one; run by hand, never by the
// tests:  make_seeds tests/fuzz/seeds
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/repo_fixture.h"
#include "base/clock.h"
#include "engine/config.h"
#include "engine/history.h"
#include "engine/jobstates.h"
#include "image/chain.h"
#include "platform/fs.h"
#include "repo/compress.h"
#include "repo/pointio.h"
#include "repo/repo.h"

using namespace vw;

namespace {

// Root of the seed tree; main sets it from its argument before the first call of seed, which puts
// every path below it.
std::string out;

// Files bytes under one folder per fuzz target. An existing seed of the same name is truncated, so
// a second run replaces it, and binary mode keeps NULs and line ends as given.
void seed(const std::string& target, const std::string& name, std::string_view bytes) {
  std::filesystem::create_directories(out + "/" + target);
  std::ofstream f(out + "/" + target + "/" + name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Unwraps a result, or prints its message and ends the program with status 1, so callers can use
// the string without a check.
std::string must(Result<std::string> r) {
  if (!r) {
    std::fprintf(stderr, "make_seeds: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return *r;
}

// Needs a member of at least 18 bytes, because the length is unsigned: of 30 bytes, the 12 from
// offset 10 are inflated.
std::string gunzip(std::string_view gz) {
  // The points' JSON: inflate the gzip member (header of 10 bytes, no
  // extra fields in ours, trailer of 8).
  return must(repo::compress::InflateRaw(gz.substr(10, gz.size() - 18)));
}

const std::string kRepoSeedsFixture = VW_SOURCE_DIR "/tests/fixtures/repo-v1-encrypted";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  out = argv[1];
  // Point names are stamped in local time, and the targets run in UTC. tzset makes the C library
  // take up the new TZ before any time is converted.
  setenv("TZ", "UTC", 1);
  tzset();
  // The one fixed time behind the repository, the point and the engine and image records, in place
  // of the current time.
  const Time t0 = *Time::ParseRFC3339(fixture::kCreated);
  FakeClock clock(t0);
  // mkdtemp replaces the X's in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/vw-seeds-XXXXXX";
  const std::string tmp = mkdtemp(tmpl);

  // Repository files: a plain repository made here, and the checked-in
  // encrypted fixture.
  auto made = repo::Repo::Create(tmp + "/plain", "", "SEED-PC", "Seed job", "seed00000001", clock);
  if (!made) return 1;
  repo::Repo& r = **made;
  seed("repo_config", "plain.json", must(platform::ReadWholeFile(tmp + "/plain/morvane-backup.json")));
  std::string sealedCfg = must(platform::ReadWholeFile(kRepoSeedsFixture + "/morvane-backup.json"));
  seed("repo_config", "encrypted.json", sealedCfg);
  // The least iterations a key may have, so that a run derives keys quickly.
  auto cfg = repo::DecodeConfig(sealedCfg);
  // Enc is there only because the fixture is encrypted. The repo_config target drops its password
  // above 20000 iterations, so at 1000 this seed is still opened with one.
  cfg->Enc->Iter = 1000;
  seed("repo_config", "encrypted-fast.json", repo::EncodeConfig(*cfg));

  const std::string hello = fixture::kHello, play = fixture::play();
  const std::string id(64, 'a');
  // Two passes, two seeds: hello goes in uncompressed, play compressed, both under the same
  // made-up id.
  for (bool compress : {false, true}) {
    auto enc = r.encode(compress ? play : hello, compress, id);
    // The leading byte is built by count, since a "\0" literal would be taken as an empty string
    // and add nothing.
    seed("blob_frame", compress ? "plain-deflated" : "plain-stored", std::string(1, '\0') + enc->Bytes);
  }
  for (const auto& dir : std::filesystem::recursive_directory_iterator(kRepoSeedsFixture + "/data")) {
    if (!dir.is_regular_file()) continue;
    // Eight characters of the file name tell the seeds apart; two files sharing them would end up
    // as one seed.
    seed("blob_frame", "sealed-" + dir.path().filename().string().substr(0, 8),
         "\1" + must(platform::ReadWholeFile(dir.path().string())));
  }

  repo::Point p;
  // With no names taken, the point gets the bare stamp of t0, without a suffix.
  p.Name = repo::newPointName(t0, {});
  p.Started = t0;
  p.Finished = t0.Add(std::chrono::seconds(2));
  p.Status = "warn";
  p.Computer = "SEED-PC";
  // Angle brackets and an ampersand here, backslashes and umlauts in the sources, bring escapes
  // and UTF-8 into the JSON.
  p.Job = "Seed <job> & more";
  p.Sources = {{"C:\\Docs", "Docs"}, {"\\\\nas\\share\\Büro", "Büro"}};
  p.Files = 2;
  p.Folders = 1;
  // Equals the sizes of the two file entries below added up; the folder entry counts 0.
  p.TotalSize = static_cast<int64_t>(hello.size() + play.size());
  p.NewFiles = 2;
  p.Skipped = 1;
  p.ReadBytes = p.TotalSize;
  p.NewBlocks = 2;
  p.Snapshot = true;
  p.Note = "1 file skipped";
  p.Entries = {{"Docs/hello.txt", false, static_cast<int64_t>(hello.size()), 1709600000000000000, {r.BlobID(hello)}},
               {"Docs/Empty", true, 0, 0, {}},
               {"Büro/play.txt", false, static_cast<int64_t>(play.size()), 1709600000123456789,
                {r.BlobID(play), r.BlobID(hello)}}};
  // Has to come before the two reads below: saving the point is what writes its .hbp and .sum
  // files.
  if (!r.SavePoint(p)) return 1;
  const std::string hbp = must(platform::ReadWholeFile(r.pointsDir() + "/" + p.Name + ".hbp"));
  const std::string sum = must(platform::ReadWholeFile(r.pointsDir() + "/" + p.Name + ".sum"));
  seed("point_file", "file", std::string(1, '\0') + hbp);
  // An odd first byte tells the point harness that bare JSON follows, so the frame and the gzip
  // layer are taken off first. The "point:" and "sum:" labels are built the same way in the
  // targets.
  seed("point_file", "json", "\1" + gunzip(must(r.decode(hbp, "point:" + p.Name))));
  seed("point_summary", "file", std::string(1, '\0') + sum);
  seed("point_summary", "json", "\1" + gunzip(must(r.decode(sum, "sum:" + p.Name))));

  seed("point_name", "plain", "2024-03-05_143000");
  // A leap day, the last second of a day and a two-digit suffix in one name.
  seed("point_name", "suffix", "2024-02-29_235959-12");
  seed("mirror_stamp", "stamp", "2024-02-29 235959");

  // Engine files.
  engine::Job job;
  job.ID = "0123456789ab";
  job.Name = "Office documents";
  job.Type = engine::JobType::Versioned;
  job.Sources = {"C:\\Users\\ann\\Documents", "\\\\nas\\share"};
  job.Excludes = {"*.tmp", "~$*"};
  job.SQL = engine::SQLOptions{"SQLEXPRESS", "sql", "sa", "", {"Sales"}};
  job.Dest = "E:\\Backups";
  job.RepoSub = "Office documents";
  job.Sched.Mode = "daily";
  job.Sched.TimeOfDay = "21:00";
  job.Sched.Days = {1, 2, 3, 4, 5};
  job.Retention = {14, 14, 8, 12, 0};
  // The chained assignment turns on all five switches.
  job.UseVSS = job.Compress = job.Encrypt = job.Verify = job.Enabled = true;
  job.PreCmd = "net stop app";
  job.Retries = 2;
  job.RetryMin = 10;
  job.Email = "failure";
  job.Created = t0;
  engine::Settings s;
  s.Jobs = {job};
  s.Email.Enabled = true;
  s.Email.Host = "mail.example.com";
  s.Email.User = "backup@example.com";
  s.Email.From = s.Email.User;
  s.Email.To = "boss@example.com";
  s.Network = {{"\\\\nas\\share", "ann", ""}};
  s.Console.SetupDone = true;
  s.Company = "ACME";
  s.Agent.URLs = {"https://central:47821"};
  seed("settings_file", "config.json", DumpJSON(s.ToJSON(), 2));

  // The request body is the job's own JSON with the two passwords added as extra members; the job
  // itself stays without them.
  Json body = job.ToJSON();
  body["password"] = "secret";
  body["sql_pass"] = "sa-secret";
  seed("console_jobs", "save.json", DumpJSON(body));
  // Braced pairs that begin with a string become object members, so Json::array is what makes
  // "network" a list, here of one object.
  Json settings = {{"email", s.Email.ToJSON()},
                   {"email_pass", "pw"},
                   {"network", Json::array({{{"path", "\\\\nas\\share"}, {"user", "ann"}, {"pass", "x"}}})},
                   {"catch_up", true},
                   {"max_parallel", 3},
                   {"company", "ACME"}};
  seed("console_settings", "save.json", DumpJSON(settings));
  // Refers to the job id used above and to paths that the point's entries also have, one file and
  // one empty folder.
  Json restore = {{"src", {{"job", "0123456789ab"}, {"ext", ""}}},
                  {"point", "2024-03-05_143000"},
                  {"dir", "Docs"},
                  {"q", "hello"},
                  {"path", "Docs/hello.txt"},
                  {"paths", Json::array({"Docs/hello.txt", "Docs/Empty"})},
                  {"target", "C:\\Restored"},
                  {"conflict", "rename"}};
  seed("console_restore", "start.json", DumpJSON(restore));

  engine::RunRecord rec;
  rec.ID = "a1b2c3d4e5f6";
  rec.JobID = job.ID;
  rec.JobName = job.Name;
  rec.Kind = "backup";
  rec.Trigger = "schedule";
  rec.Started = t0;
  rec.Finished = t0.Add(std::chrono::seconds(75));
  rec.Status = "warn";
  rec.Message = "Backup finished with 1 warning";
  rec.Point = p.Name;
  rec.Files = 2;
  rec.Dest = job.Dest;
  rec.Warnings = 1;
  // No job, times or point are set, so the second history line shows a record that belongs to no
  // job.
  engine::RunRecord crash;
  crash.ID = "ffffffffffff";
  crash.Kind = "service";
  crash.Trigger = "crash";
  crash.Status = "error";
  crash.Message = "The service stopped unexpectedly";
  // One record per line: DumpJSON is called without an indent here, unlike for config.json, and
  // each record ends in a newline.
  seed("history", "history.jsonl", DumpJSON(rec.ToJSON()) + "\n" + DumpJSON(crash.ToJSON()) + "\n");
  seed("history", "runlog",
       engine::FormatLogLine({t0, "info", "Backup started"}) +
           engine::FormatLogLine({t0.Add(std::chrono::seconds(3)), "warn", "Skipped C:\\pagefile.sys"}));

  engine::JobState st;
  // The state holds its own copy of the record, apart from rec.
  st.LastRun = std::make_shared<engine::RunRecord>(rec);
  st.LastGood = t0;
  st.LastTried = t0;
  st.SlotFor = t0;
  st.Attempts = 1;
  // The second job has a default state with a null LastRun, so the table also covers a job that
  // has not run.
  seed("job_states", "states.json", engine::EncodeStates({{job.ID, st}, {"bbbbbbbbbbbb", {}}}));
  seed("job_sizes", "sizes.json", engine::EncodeSizes({{job.ID, 123456789}, {"bbbbbbbbbbbb", 0}}));

  // Disk images.
  image::DiskLayout l;
  l.Firmware = "UEFI";
  l.Style = "GPT";
  // The shift is done in 64 bits because 256 << 30 is 274877906944, too large for a 32-bit int.
  l.DiskSize = int64_t{256} << 30;
  l.DiskModel = "Samsung SSD";
  l.Partitions = {{1, "System", "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}", 0, 104857600, "", "FAT32", "", 0, false, true, false},
                  {2, "Basic", "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}", 0, int64_t{200} << 30, "C", "NTFS", "Windows", int64_t{80} << 30, true, false, false}};
  l.Maker = "Dell Inc.";
  l.Model = "OptiPlex 7090";
  l.OS = "Windows 11 Pro";
  l.Build = "22631";
  // The JSON sits between a warning line and a trailing CRLF, so a reader has to find it within
  // other output.
  seed("disk_layout", "powershell", "WARNING: something\r\n" + DumpJSON(image::ToJSON(l)) + "\r\n");
  image::ImageChain c;
  c.ID = "20240305-143000";
  c.Created = t0;
  c.Computer = "SEED-PC";
  c.Job = "System image";
  c.JobID = job.ID;
  c.Volumes = {"C", "D"};
  image::ImageVersion v;
  v.Name = "2024-03-05 14:30";
  v.Taken = t0;
  // The keys are the same volume letters as in the chain's Volumes and in the version's own list
  // below.
  v.Index = {{"C", 1}, {"D", 1}};
  v.Used = 1000;
  v.Added = 1000;
  v.Layout = l;
  v.Volumes = {{"C", "C.wim", "Windows", 2000, 1000, true}, {"D", "D.wim", "", 500, 100, false}};
  c.Versions = {v};
  seed("image_chain", "chain.json", DumpJSON(image::ToJSON(c), 2));
  // The 18% bar ends in a lone carriage return and the 100% bar in CRLF, so splitting on newlines
  // alone would leave both in one line.
  seed("dism_output", "capture",
       "\r\nDeployment Image Servicing and Management tool\r\nVersion: 10.0.22621.1\r\n\r\n"
       "Saving image\r\n[==========                 18.0%                          ]\r"
       "[==========================100.0%==========================]\r\n"
       "The operation completed successfully.\r\n");
  // "Index : 1" and "Index: 2" differ in the space before the colon, and the lines end in plain
  // LF.
  seed("dism_output", "info", "Details for image : C.wim\n\nIndex : 1\nName : a\nIndex: 2\nName : b\n");
  seed("dism_output", "error", "Error: 0x80070005\r\n\r\nAccess is denied.\r\n\r\nThe DISM log file can be found at C:\\Windows\\Logs\\DISM\\dism.log\r\n");

  // The seeds are already written under out, so nothing from the temporary repository is needed
  // any more.
  std::filesystem::remove_all(tmp);
  return 0;
}
