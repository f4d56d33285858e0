#!/usr/bin/env bash
# The setup program's windows under a real X server (Xvfb), driven with
# xdotool as a user would: the wizard from the welcome page to Finish on a
# simulated computer, with a screenshot of every page at the window's size
# and checks of its layout colours; then the installation itself (the
# carried program byte for byte, the uninstall registration, both
# shortcuts read back by lnkinfo, the running service); then an upgrade
# over the running service; then Uninstall.exe
# --uninstall through its question, progress window and closing message,
# which leaves the data folder.
#
#   setup_gui_test.sh <vaultwick-setup> <Vaultwick> <tools dir> <screenshot dir>
set -euo pipefail

setup_exe=$1
program=$2
tools=$3
shots=$4

work=$(mktemp -d /tmp/vw-setup-gui-XXXXXX)
xvfb_pid=""
setup_pid=""
state="$work/machine.json.state"

cleanup() {
  [ -n "$setup_pid" ] && kill "$setup_pid" 2>/dev/null || true
  # A service the test started and could not remove.
  if [ -f "$state/scm/services.json" ]; then
    svc=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("Vaultwick",{}).get("pid",""))' \
      "$state/scm/services.json" 2>/dev/null || true)
    [ -n "$svc" ] && kill "$svc" 2>/dev/null || true
  fi
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir -p "$shots" "$work/c/Downloads" "$work/c/Users/Public/Desktop" \
  "$work/c/ProgramData/Microsoft/Windows/Start Menu/Programs"
cp "$setup_exe" "$work/c/Downloads/vaultwick-setup.exe"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/machine.json" <<EOF
{
  "computer_name": "OFFICE-PC",
  "environment": {"SystemDrive": "C:", "SystemRoot": "C:\\\\Windows", "ProgramData": "C:\\\\ProgramData",
                  "ProgramFiles": "C:\\\\Program Files", "PUBLIC": "C:\\\\Users\\\\Public", "USERNAME": "ann"},
  "drives": [{"letter": "C", "host": "c", "label": "System", "type": "fixed", "serial": "1A2B3C4D"}],
  "elevation": {"elevated": true}
}
EOF
export VW_MACHINE="$work/machine.json" QMB_DATA='C:\VaultwickData' QMB_PORT="$port" VW_TOOLS_DIR="$tools"

# A display of our own.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(cat "$work/display")"

"$work/c/Downloads/vaultwick-setup.exe" >"$work/setup.out" 2>&1 &
setup_pid=$!
wid=$(timeout 30 xdotool search --sync --onlyvisible --name "^Vaultwick 2.2.1 Setup$" | head -1) ||
  fail "no wizard window: $(cat "$work/setup.out")"

# The window settles before each picture; the pictures are what is checked.
shot() {
  sleep 0.5
  xwd -id "$1" -silent | xwdtopnm 2>/dev/null >"$work/shot.ppm"
  pnmtopng <"$work/shot.ppm" >"$shots/$2.png" 2>/dev/null
  python3 - "$work/shot.ppm" "$2" "${3:-}" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
# P6 header: magic, width, height, maxval.
parts, pos = [], 0
while len(parts) < 4:
    while data[pos:pos+1].isspace(): pos += 1
    start = pos
    while not data[pos:pos+1].isspace(): pos += 1
    parts.append(data[start:pos])
w, h = int(parts[1]), int(parts[2])
pix = data[pos+1:]
def at(x, y):
    i = 3 * (y * w + x)
    return tuple(pix[i:i+3])
name, kind = sys.argv[2], sys.argv[3]
if kind == 'wizard':
    assert (w, h) == (640, 470), (name, w, h)
    assert at(5, 5) == (255, 255, 255), (name, 'header', at(5, 5))
    assert at(320, 76) == (0xD6, 0xDC, 0xE6), (name, 'rule under header', at(320, 76))
    assert at(320, 419) == (0xD6, 0xDC, 0xE6), (name, 'rule over footer', at(320, 419))
    assert at(640 - 18 - 46, 14 + 3) == (0x17, 0x47, 0xA6), (name, 'icon colour', at(640 - 18 - 46, 14 + 3))
    # The title is drawn in its blue.
    blue = sum(1 for y in range(14, 38) for x in range(22, 400)
               if abs(at(x, y)[0] - 0x17) < 40 and abs(at(x, y)[1] - 0x47) < 40 and abs(at(x, y)[2] - 0xA6) < 40)
    assert blue > 20, (name, 'title colour', blue)
elif kind == 'uninstall':
    assert (w, h) == (440, 150), (name, w, h)
PY
}

click() {
  xdotool mousemove --window "$wid" "$1" "$2" click 1
}
NEXT="479 444"

shot "$wid" 0-welcome wizard
click $NEXT
shot "$wid" 1-agreement wizard
click $NEXT  # disabled until the terms are accepted
click 34 397
shot "$wid" 1-agreement-accepted wizard
click $NEXT
shot "$wid" 2-options wizard
click $NEXT
shot "$wid" 3-installing wizard

# The install ends with the service running; then the finish page.
for _ in $(seq 600); do
  grep -q '"Vaultwick"' "$state/scm/services.json" 2>/dev/null &&
    python3 -c 'import json,sys; sys.exit(0 if json.load(open(sys.argv[1]))["Vaultwick"]["status"]["state"] == 4 else 1)' \
      "$state/scm/services.json" 2>/dev/null && break
  kill -0 "$setup_pid" 2>/dev/null || fail "setup ended early: $(cat "$work/setup.out")"
  sleep 0.1
done
shot "$wid" 4-finish wizard
click $NEXT
for _ in $(seq 100); do kill -0 "$setup_pid" 2>/dev/null || break; sleep 0.1; done
wait "$setup_pid" || fail "setup exited with $?"
setup_pid=""

dir="$work/c/Program Files/Vaultwick"
cmp -s "$program" "$dir/Vaultwick.exe" || fail "the installed program differs from the carried one"
cmp -s "$setup_exe" "$dir/Uninstall.exe" || fail "Uninstall.exe is not the setup program"
python3 - "$state/registry.json" "$(stat -c %s "$program")" <<'PY'
import json, sys
reg = json.load(open(sys.argv[1]))
key = next(v for k, v in reg.items() if k.lower() == r'software\microsoft\windows\currentversion\uninstall\vaultwick')
want = {
    'DisplayName': 'Vaultwick', 'DisplayVersion': '2.2.1', 'Publisher': 'Morvane Quorlina',
    'DisplayIcon': 'C:\\Program Files\\Vaultwick\\Vaultwick.exe',
    'InstallLocation': 'C:\\Program Files\\Vaultwick',
    'UninstallString': '"C:\\Program Files\\Vaultwick\\Uninstall.exe" --uninstall',
    'NoModify': 1, 'NoRepair': 1, 'EstimatedSize': int(sys.argv[2]) // 1024,
}
for name, value in want.items():
    assert key.get(name) == value, (name, key.get(name), value)
assert isinstance(key['URLInfoAbout'], str) and isinstance(key['HelpTelephone'], str)
PY
for link in "$work/c/Users/Public/Desktop/Vaultwick.lnk" \
  "$work/c/ProgramData/Microsoft/Windows/Start Menu/Programs/Vaultwick.lnk"; do
  info=$(lnkinfo "$link") || fail "lnkinfo can't read $link"
  grep -q "Description[[:space:]]*: Vaultwick by Morvane Quorlina$" <<<"$info" || fail "description of $link: $info"
  grep -q 'Local path[[:space:]]*: C:\\Program Files\\Vaultwick\\Vaultwick.exe$' <<<"$info" || fail "target of $link: $info"
done
python3 - "$port" <<'PY' || fail "the service does not answer"
import sys, urllib.request
req = urllib.request.Request('http://127.0.0.1:%s/api/ping' % sys.argv[1], headers={'Host': '127.0.0.1:' + sys.argv[1]})
assert urllib.request.urlopen(req, timeout=10).status == 200
PY
# The program is opened through the shell, which records it on its own time.
for _ in $(seq 100); do [ -s "$state/launches.jsonl" ] && break; sleep 0.1; done
grep -q 'explorer.exe.*Program Files\\\\Vaultwick\\\\Vaultwick.exe' "$state/launches.jsonl" ||
  fail "Finish did not open the program: $(cat "$state/launches.jsonl" 2>/dev/null)"
echo "data" >"$work/c/VaultwickData/kept.txt"

# An upgrade over the running service, without the Desktop shortcut this
# time: the service is stopped, the program replaced, the service started
# again from it.
service_pid() {
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["Vaultwick"]; print(r["pid"] if r["status"]["state"] == 4 else "")' \
    "$state/scm/services.json" 2>/dev/null || true
}
first_pid=$(service_pid)
[ -n "$first_pid" ] || fail "no running service before the upgrade"
"$work/c/Downloads/vaultwick-setup.exe" >"$work/setup2.out" 2>&1 &
setup_pid=$!
wid=$(timeout 30 xdotool search --sync --onlyvisible --name "^Vaultwick 2.2.1 Setup$" | head -1) ||
  fail "no wizard window for the upgrade: $(cat "$work/setup2.out")"
shot "$wid" 6-upgrade-welcome wizard
click $NEXT
click 34 397
click $NEXT
click 34 193  # Desktop shortcut: no
shot "$wid" 7-upgrade-options wizard
click $NEXT
for _ in $(seq 600); do
  pid=$(service_pid)
  [ -n "$pid" ] && [ "$pid" != "$first_pid" ] && break
  kill -0 "$setup_pid" 2>/dev/null || fail "the upgrade ended early: $(cat "$work/setup2.out")"
  sleep 0.1
done
shot "$wid" 8-upgrade-finish wizard
click $NEXT
for _ in $(seq 100); do kill -0 "$setup_pid" 2>/dev/null || break; sleep 0.1; done
wait "$setup_pid" || fail "the upgrade exited with $?"
setup_pid=""
[ "$(service_pid)" != "$first_pid" ] || fail "the service was not restarted"
! kill -0 "$first_pid" 2>/dev/null || fail "the old service process still runs"
grep -q '"state_name":"stopped"' "$state/scm/Vaultwick.status.jsonl" || fail "the service was never stopped"
cmp -s "$program" "$dir/Vaultwick.exe" || fail "the upgraded program differs from the carried one"
[ ! -e "$work/c/Users/Public/Desktop/Vaultwick.lnk" ] || fail "the unwanted Desktop shortcut is left"
[ -e "$work/c/ProgramData/Microsoft/Windows/Start Menu/Programs/Vaultwick.lnk" ] || fail "the Start menu shortcut is gone"

# Removal: Yes to the question, the progress window, OK to the message.
"$dir/Uninstall.exe" --uninstall >"$work/uninstall.out" 2>&1 &
setup_pid=$!
shot_taken=""
for _ in $(seq 240); do
  kill -0 "$setup_pid" 2>/dev/null || break
  for id in $(xdotool search --onlyvisible --name "^Vaultwick Uninstall$" 2>/dev/null); do
    geom=$(xdotool getwindowgeometry "$id" 2>/dev/null | sed -n 's/.*Geometry: //p')
    if [ "$geom" = "440x150" ]; then
      [ -z "$shot_taken" ] && shot "$id" 5-uninstall uninstall && shot_taken=1
    else
      xdotool windowfocus "$id" key Return 2>/dev/null || true
    fi
  done
  sleep 0.25
done
wait "$setup_pid" || fail "uninstall exited with $?"
setup_pid=""
[ -n "$shot_taken" ] || fail "no uninstall window was seen"

[ ! -e "$dir/Vaultwick.exe" ] || fail "the program is still installed"
[ ! -e "$work/c/Users/Public/Desktop/Vaultwick.lnk" ] || fail "the Desktop shortcut is left"
[ ! -e "$work/c/ProgramData/Microsoft/Windows/Start Menu/Programs/Vaultwick.lnk" ] || fail "the Start menu shortcut is left"
[ "$(cat "$work/c/VaultwickData/kept.txt")" = data ] || fail "the data folder was touched"
python3 - "$state" <<'PY'
import json, sys
state = sys.argv[1]
reg = json.load(open(state + '/registry.json'))
assert not any(k.lower().endswith(r'uninstall\vaultwick') for k in reg), 'the registration is left'
assert 'Vaultwick' not in json.load(open(state + '/scm/services.json')), 'the service is left'
pending = next(v for k, v in reg.items() if k.lower().endswith('session manager'))['PendingFileRenameOperations']
assert '\\??\\C:\\Program Files\\Vaultwick\\Uninstall.exe' in pending, pending
PY
echo "1 passed, 0 failed"
