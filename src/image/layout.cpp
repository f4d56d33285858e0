#include "image/layout.h"

#include <chrono>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/drives.h"
#include "platform/winsys.h"

namespace vw::image {

namespace {

constexpr auto kLayoutLimit = std::chrono::seconds(180);

// Trims NUL characters and blanks at both ends.
std::string trimLetter(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '\0' || s[b] == ' ')) ++b;
  while (e > b && (s[e - 1] == '\0' || s[e - 1] == ' ')) --e;
  return s.substr(b, e - b);
}

}  // namespace

// Stops at the first error; firmware from the environment or the registry
// value Windows PE sets; one object per partition of the system disk, with
// the volume's file system, label and used bytes for a lettered one.
const std::string_view kLayoutScript = R"ps($ErrorActionPreference = 'Stop'
$letter = $env:SystemDrive.TrimEnd(':')
$part = Get-Partition -DriveLetter $letter
$disk = Get-Disk -Number $part.DiskNumber
$fw = 'BIOS'
if ($env:firmware_type -eq 'UEFI') { $fw = 'UEFI' }
try {
  $pe = Get-ItemProperty -Path 'HKLM:\SYSTEM\CurrentControlSet\Control' -Name PEFirmwareType
  if ($pe.PEFirmwareType -eq 2) { $fw = 'UEFI' }
} catch {}
$parts = @()
foreach ($p in Get-Partition -DiskNumber $disk.Number) {
  $l = ''; $fs = ''; $label = ''; $used = [int64]0
  if ($p.DriveLetter -and [int][char]$p.DriveLetter -ne 0) {
    $l = [string]$p.DriveLetter
    try {
      $v = Get-Volume -DriveLetter $p.DriveLetter
      $fs = [string]$v.FileSystem
      $label = [string]$v.FileSystemLabel
      $used = [int64]($v.Size - $v.SizeRemaining)
    } catch { $fs = ''; $label = ''; $used = [int64]0 }
  }
  $parts += [ordered]@{
    number = [int]$p.PartitionNumber; type = [string]$p.Type; gpt = [string]$p.GptType
    mbr = [int]$p.MbrType; size = [int64]$p.Size; letter = $l; fs = $fs; label = $label
    used = $used; boot = [bool]$p.IsBoot; system = [bool]$p.IsSystem; active = [bool]$p.IsActive
  }
}
$cs = Get-CimInstance -ClassName Win32_ComputerSystem
$os = Get-CimInstance -ClassName Win32_OperatingSystem
[ordered]@{
  firmware = $fw; style = [string]$disk.PartitionStyle; disk_size = [int64]$disk.Size
  disk_model = [string]$disk.FriendlyName; disk_number = [int]$disk.Number; partitions = @($parts)
  maker = [string]$cs.Manufacturer; model = [string]$cs.Model
  os = [string]$os.Caption; build = [string]$os.BuildNumber
} | ConvertTo-Json -Depth 4 -Compress
)ps";

std::string fsTypeOf(const std::string& path) {
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return "network";
  std::string vol = winpath::VolumeName(path);
  // A rooted path without a drive letter lies on the system drive.
  if (vol.empty()) vol = platform::systemDrive();
  return platform::volumeInfo(vol + "\\").fs;
}

Result<DiskLayout> parseLayout(std::string_view output, const std::optional<Error>& runErr) {
  size_t brace = output.find('{');
  if (brace == std::string_view::npos) {
    if (runErr) return Fail(*runErr);
    // A run that printed nothing still needs a reason the user can read.
    std::string line = platform::firstLine(output);
    if (TrimSpace(line).empty()) return Fail("PowerShell printed no disk layout");
    return Fail(line);
  }
  std::string_view text = output.substr(brace);
  if (text.size() > kMaxLayoutBytes) return Fail("the disk layout is too large");
  if (!NestingWithin(text, kMaxChainDepth)) return Fail("the disk layout nests too deep");
  VW_ASSIGN(Json j, ParseJSON(text));
  VW_ASSIGN(DiskLayout l, LayoutFromJSON(j));
  for (auto& p : l.Partitions) p.Letter = trimLetter(p.Letter);
  return l;
}

Result<DiskLayout> captureLayout(const Context& ctx) {
  platform::RunOutput out = platform::runPS(ctx.WithTimeout(kLayoutLimit), kLayoutScript);
  return parseLayout(out.output, out.err);
}

}  // namespace vw::image
