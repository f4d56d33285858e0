#!/usr/bin/python3
"""Where a full restore's time goes, and the floor of each part.

    restore_floor.py BUILD_DIR WORK_DIR [PROFILE] [RUNS]

Backs up the data set of PROFILE ("office" by default, or "code") once,
then times, RUNS times each (3 by default), in turn:

  restore            vwdrive restore as a user runs it
  restore no flush   the same with every flush of a volume or folder a no-op:
                     everything but the wait for the disk
  write, no flush    cp -a of the data set: creating and writing the files
                     with nothing made durable
  write + syncfs     the same followed by one sync of the file system: the
                     floor of writing the files durably
  read blobs         reading every file of the repository once (cold cache
                     is not asked for: the machine is shared)

and prints the medians with the load average before and after. A per-stage
CPU profile is taken with: perf record -g -- vwdrive restore ...
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

PASSWORD = "bench-password-1"


def timed(cmd, **kw):
    start = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.monotonic() - start


def main():
    build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    profile = sys.argv[3] if len(sys.argv) > 3 else "office"
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    suffix = "" if profile == "code" else "-" + profile
    vw = os.path.join(build, "bin", "support", "vwdrive")
    gen = os.path.join(build, "bin", "bench", "datagen")
    data, repo, target = (os.path.join(work, n) for n in ("data", "repo", "target"))
    os.makedirs(work, exist_ok=True)
    if not os.path.isdir(data):
        subprocess.run([gen, "create" + suffix, data], check=True)
    if not os.path.isdir(repo):
        subprocess.run([vw, "backup", "--repo", repo, "--password", PASSWORD, "--compress", data], check=True,
                       stdout=subprocess.DEVNULL)

    def restore(*extra):
        return lambda: timed([vw, "restore", "--repo", repo, "--password", PASSWORD, "--target", target, *extra])

    def copy():
        return timed(["cp", "-a", data, target])

    def copy_sync():
        return timed(["sh", "-c", 'cp -a "$0" "$1" && sync -f "$1"', data, target])

    def read_blobs():
        return timed(["sh", "-c", 'find "$0" -type f -exec cat {} + >/dev/null', repo])

    steps = [("restore", restore()), ("restore no flush", restore("--no-flush")), ("write, no flush", copy),
             ("write + syncfs", copy_sync), ("read blobs", read_blobs)]
    times = {name: [] for name, _ in steps}
    load0 = os.getloadavg()[0]
    for _ in range(runs):
        for name, fn in steps:
            shutil.rmtree(target, ignore_errors=True)
            subprocess.run(["sync", "-f", work], check=True)
            times[name].append(fn())
    shutil.rmtree(target, ignore_errors=True)
    load1 = os.getloadavg()[0]
    print(f"profile {profile}; {runs} runs; load average {load0:.1f} -> {load1:.1f}")
    for name, _ in steps:
        t = times[name]
        print(f"{name:<18}{statistics.median(t):>8.2f} s   (min {min(t):.2f}, max {max(t):.2f})")
    if os.environ.get("VW_BENCH_KEEP") != "1":
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
