/*
 * Carries out a confirmed plan with Windows' own tools: diskpart lays out the disk, dism applies
 * each drive's image, reg edits the restored system's registry and bcdboot makes the disk start.
 * The order is fixed, as each tool works on what the one before left on the new partitions,
 * reached by the plan's temporary letters. Failures in partitioning, applying or boot setup end
 * the restore with an error, while driver and registry failures do not.
 */
#include "bootmend/restore.h"

#include <cstdio>
#include <thread>

#include "base/text.h"
#include "base/winpath.h"
#include "bootmend/system.h"
#include "platform/disks.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/pathmap.h"

namespace vw::bootmend {

namespace {

// Outside input: a drivers folder is searched no deeper than this.
constexpr int kMaxDriverDepth = 32;

// Returns at the first match, so a large driver folder is not read to its end. Links and
// unreadable folders are passed over.
bool hasInf(const std::string& dir, int depth) {
  if (depth > kMaxDriverDepth) return false;
  auto entries = platform::fs().ReadDir(dir);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.isLink) continue;
    if (e.isDir) {
      if (hasInf(winpath::Join(dir, e.name), depth + 1)) return true;
    } else if (HasSuffix(ToLowerAscii(e.name), ".inf")) {
      return true;
    }
  }
  return false;
}

std::string tempFolder() {
  auto t = platform::Getenv("TEMP");
  // A relative TEMP would depend on the current folder, so it is ignored in favour of the TEMP
  // folder below the system root.
  if (t && winpath::IsAbs(*t)) return *t;
  return winpath::Join(platform::SystemRoot(), "TEMP");
}

Status writeScript(const std::string& path, const std::string& script) {
  std::string crlf;
  for (char c : script) {
    // The plan's script ends its lines with a bare line feed; the file gets CR LF.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  VW_TRY(platform::fs().MkdirAll(winpath::Parent(path)));
  VW_ASSIGN(auto f, platform::fs().Create(path, platform::CreateMode::kTruncate, 0600));
  VW_TRY(f->Write(crlf));
  // The result of closing counts too, so a write error reported only then still stops the restore
  // before diskpart runs.
  return f->Close();
}

bool isFile(const std::string& path) {
  auto info = platform::fs().Stat(path);
  return info && info->isRegular;
}

std::string errText(const platform::RunOutput& r) { return r.err ? r.err->message() : ""; }

}  // namespace

void RealSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

void step(Console& con, int n, const std::string& text) {
  con.print("\n  [" + std::to_string(n) + "] " + text + "\n");
}

// The first root whose drivers folder holds an .inf file wins; an empty result means that none
// does.
std::string findDrivers(const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    std::string dir = winpath::Join({root, "Vaultwick", "drivers"});
    if (hasInf(dir, 0)) return dir;
  }
  return "";
}

// Builds the argument lists for reg, one per call. They depend on their order: the restored
// system's hive is loaded first, the edits address it below the mount key, and the unload comes
// last.
std::vector<std::vector<std::string>> RegistryFix(const std::string& w) {
  const std::string m = kHiveMount;
  std::vector<std::vector<std::string>> out;
  out.push_back({"load", m, w + ":\\Windows\\System32\\config\\SYSTEM"});
  // MountedDevices ties drive letters to the old disk's partitions; emptied, it lets Windows
  // assign them anew.
  out.push_back({"delete", m + "\\MountedDevices", "/va", "/f"});
  for (const char* set : {"ControlSet001", "ControlSet002"}) {
    const std::string services = m + "\\" + set + "\\Services\\";
    for (const char* svc : {"storahci", "stornvme"}) {
      // Start value 0 makes Windows load the storage driver at boot, which it needs if the new
      // disk sits on a different controller.
      out.push_back({"add", services + svc, "/v", "Start", "/t", "REG_DWORD", "/d", "0", "/f"});
    }
    out.push_back({"delete", services + "storahci\\StartOverride", "/f"});
  }
  out.push_back({"unload", m});
  return out;
}

// Expects that the user has agreed to erase the disk. An error return after diskpart leaves the
// disk as far as it got; nothing is rolled back.
Status doRestore(Console& con, const Plan& plan, const Restorable& point, const Disk& disk, const Sleeper& sleep) {
  step(con, 1, "Preparing the disk");
  const std::string script = winpath::Join(tempFolder(), "vw-disk.txt");
  VW_TRY(writeScript(script, plan.DiskpartScript(disk.Number)));
  auto dp = RunQuiet(ProgramPath("diskpart"), {"/s", script});
  // The new partitions and their letters exist from here on.
  platform::ReloadMachine();
  if (!dp.ok()) return Fail("diskpart failed:\n" + dp.output);
  sleep(std::chrono::seconds(2));

  // Step numbers run on from 1: with two drives they are steps 2 and 3, and the next step is 4
  // whether or not drivers are found.
  int n = 2;
  const PlannedPart* windows = nullptr;
  for (const auto& part : plan.Parts) {
    if (part.Kind != "vol" || !part.Vol) continue;
    const auto& vol = *part.Vol;
    step(con, n++, "Restoring drive " + vol.Letter + ": (" + gb(vol.Used) + ") \xE2\x80\x93 this takes a while");
    // The image goes to the partition's temporary letter, while the messages name the drive's
    // original one.
    auto r = Run(con, ProgramPath("dism"),
                 {"/Apply-Image", "/ImageFile:" + winpath::Join(point.Chain->Dir, vol.Wim),
                  "/Index:" + std::to_string(part.Index), "/ApplyDir:" + part.Letter + ":\\", "/CheckIntegrity"});
    if (!r.ok()) return Fail("applying the image of drive " + vol.Letter + ": failed (" + errText(r) + ")");
    if (!windows && vol.System) windows = &part;
  }
  // Data drives alone need no registry or boot changes, so the restore ends here as a success.
  if (!windows) {
    con.print("  No Windows drive in this image \xE2\x80\x93 data drives restored.\n");
    return Ok();
  }
  const std::string w = windows->Letter;
  // The registry step loads this hive, so its absence is reported here instead of failing
  // unnoticed there.
  if (!isFile(w + ":\\Windows\\System32\\config\\SYSTEM")) {
    return Fail("Windows was not found on the restored drive " + windows->Vol->Letter + ":");
  }

  const std::string drivers = findDrivers(DriveRoots());
  if (!drivers.empty()) {
    step(con, n, "Drivers found in " + drivers);
    std::string a = con.ask("  Add these drivers to the restored Windows (needed for a different computer)? (Y/n): ");
    if (a != "n" && a != "N") {
      auto r = Run(con, ProgramPath("dism"),
                   {"/Image:" + w + ":\\", "/Add-Driver", "/Driver:" + drivers, "/Recurse", "/ForceUnsigned"});
      if (!r.ok()) con.print("  Some drivers could not be added; continuing.\n");
    }
    ++n;
  }

  step(con, n++, "Preparing Windows for the new disk");
  const std::string reg = ProgramPath("reg");
  // Results are ignored because a key or control set may not exist in this Windows. The loop also
  // goes on after a failed edit, so the unload at the end is still attempted.
  for (const auto& args : RegistryFix(w)) {
    // A service key is changed, never created.
    if (args[0] == "add" && !RunQuiet(reg, {"query", args[1]}).ok()) continue;
    (void)RunQuiet(reg, args);
  }

  step(con, n, "Making the disk bootable");
  const std::string firmware = plan.Firmware == "UEFI" ? "UEFI" : "BIOS";
  const std::string own = w + ":\\Windows\\System32\\bcdboot.exe";
  const std::string env = ProgramPath("bcdboot");
  const std::vector<std::string> args = {w + ":\\Windows", "/s", plan.Parts.front().Letter + ":", "/f", firmware};
  // Prefers the restored Windows' own bcdboot, which matches its boot files, and takes the
  // recovery system's if that file is absent.
  auto first = RunQuiet(isFile(own) ? own : env, args);
  if (!first.ok()) {
    // Tries once more with the recovery system's bcdboot, and the error text then carries the
    // output of both attempts.
    auto second = RunQuiet(env, args);
    if (!second.ok()) {
      std::string one = TrimSpace(first.output.empty() ? errText(first) : first.output);
      return Fail("making the disk bootable failed: " + one + " " + TrimSpace(second.output));
    }
  }
  return Ok();
}

}  // namespace vw::bootmend
