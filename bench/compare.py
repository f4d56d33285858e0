#!/usr/bin/python3
"""Side-by-side benchmark: Vaultwick against restic and borg on one data set.

Times the first backup, an unchanged re-backup, a backup after a ~5 % change
and a full restore; measures repository size (apparent bytes, like du -sb)
and the peak memory of every step; prints each Vaultwick figure as a ratio to
each peer's. All three tools see the same data in the same state, and each
step starts with the disk synced.

    compare.py BUILD_DIR WORK_DIR [PROFILE]

PROFILE is "code" (the default: source files, random and log files) or
"office" (a small office: 60,000 files under 4 KiB in user profiles, 1,200
documents, one 512 MiB database file). The machine's load is printed with
the table: ratios from one run are what count.
"""
import os
import shutil
import subprocess
import sys
import time

PASSWORD = "bench-password-1"


def run(cmd, cwd=None, env=None):
    """Runs cmd and fails loudly on error; returns its wall time in seconds."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    start = time.monotonic()
    proc = subprocess.run(cmd, cwd=cwd, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    wall = time.monotonic() - start
    if proc.returncode != 0:
        sys.stderr.write(proc.stdout.decode(errors="replace"))
        raise SystemExit("failed: " + " ".join(cmd))
    return wall


def measured(cmd, cwd=None, env=None):
    """Runs cmd under GNU time; returns (wall seconds, peak RSS KiB).

    The disk is synced first, untimed: a step then starts with nothing of
    the step before still to be written, and a tool that makes its own
    writes durable does not wait for another tool's as well."""
    tf = os.path.join(WORK, "time.out")
    subprocess.run(["sync"], check=True)
    wall = run(["/usr/bin/time", "-o", tf, "-f", "%M"] + cmd, cwd=cwd, env=env)
    with open(tf) as f:
        rss = int(f.read().strip().splitlines()[-1])
    return wall, rss


def du(path):
    total = 0
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            p = os.path.join(root, name)
            total += os.lstat(p).st_size
    return total + os.lstat(path).st_size


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


class Vaultwick:
    name = "vaultwick"

    def __init__(self, build):
        self.exe = os.path.join(build, "bin", "support", "vwdrive")
        self.repo = os.path.join(WORK, "repo-vaultwick")

    def init(self):
        shutil.rmtree(self.repo, ignore_errors=True)

    def backup(self, data):
        return measured([self.exe, "backup", "--repo", self.repo, "--password", PASSWORD, "--compress", data])

    def restore(self, target):
        return measured([self.exe, "restore", "--repo", self.repo, "--password", PASSWORD, "--target", target])


class Restic:
    name = "restic"

    def __init__(self):
        self.repo = os.path.join(WORK, "repo-restic")
        self.env = {"RESTIC_PASSWORD": PASSWORD, "RESTIC_CACHE_DIR": os.path.join(WORK, "restic-cache")}

    def init(self):
        shutil.rmtree(self.repo, ignore_errors=True)
        shutil.rmtree(self.env["RESTIC_CACHE_DIR"], ignore_errors=True)
        run(["restic", "init", "--repo", self.repo], env=self.env)

    def backup(self, data):
        return measured(["restic", "--repo", self.repo, "backup", "--compression", "auto", "--quiet", data],
                        env=self.env)

    def restore(self, target):
        return measured(["restic", "--repo", self.repo, "restore", "latest", "--target", target, "--quiet"],
                        env=self.env)


class Borg:
    name = "borg"

    def __init__(self):
        self.repo = os.path.join(WORK, "repo-borg")
        self.env = {"BORG_PASSPHRASE": PASSWORD, "BORG_BASE_DIR": os.path.join(WORK, "borg-base"),
                    "BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK": "yes"}
        self.n = 0

    def init(self):
        shutil.rmtree(self.repo, ignore_errors=True)
        shutil.rmtree(self.env["BORG_BASE_DIR"], ignore_errors=True)
        run(["borg", "init", "--encryption=repokey", self.repo], env=self.env)

    def backup(self, data):
        self.n += 1
        return measured(["borg", "create", "--compression", "lz4", f"{self.repo}::b{self.n}", data], env=self.env)

    def restore(self, target):
        return measured(["borg", "extract", f"{self.repo}::b{self.n}"], cwd=target, env=self.env)


def main():
    global WORK
    build, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    profile = sys.argv[3] if len(sys.argv) > 3 else "code"
    suffix = "" if profile == "code" else "-" + profile
    os.makedirs(WORK, exist_ok=True)
    data = os.path.join(WORK, "data")
    gen = os.path.join(build, "bin", "bench", "datagen")
    print(f"generating the {profile} data set ...", flush=True)
    fresh(data)
    run([gen, "create" + suffix, data])
    tools = [Vaultwick(build), Restic(), Borg()]
    res = {t.name: {} for t in tools}
    for t in tools:
        t.init()
        print(f"{t.name}: first backup ...", flush=True)
        res[t.name]["first backup"] = t.backup(data)
        print(f"{t.name}: unchanged re-backup ...", flush=True)
        res[t.name]["unchanged re-backup"] = t.backup(data)
    run([gen, "change" + suffix, data])
    for t in tools:
        print(f"{t.name}: backup after the change ...", flush=True)
        res[t.name]["backup after change"] = t.backup(data)
    for t in tools:
        target = os.path.join(WORK, "restore-" + t.name)
        fresh(target)
        print(f"{t.name}: full restore ...", flush=True)
        res[t.name]["full restore"] = t.restore(target)
        shutil.rmtree(target, ignore_errors=True)
        res[t.name]["repository bytes"] = du(t.repo)

    steps = ["first backup", "unchanged re-backup", "backup after change", "full restore"]
    print()
    print(f"profile {profile}; load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"{'step':<22}{'vaultwick':>12}{'restic':>12}{'borg':>12}{'vw/restic':>11}{'vw/borg':>9}")
    for s in steps:
        v, r, b = (res[n][s][0] for n in ("vaultwick", "restic", "borg"))
        print(f"{s + ' (s)':<22}{v:>12.2f}{r:>12.2f}{b:>12.2f}{v / r:>11.2f}{v / b:>9.2f}")
    for s in steps:
        v, r, b = (res[n][s][1] / 1024 for n in ("vaultwick", "restic", "borg"))
        print(f"{'peak MiB ' + s:<22}"[:22] + f"{v:>12.0f}{r:>12.0f}{b:>12.0f}{v / r:>11.2f}{v / b:>9.2f}")
    v, r, b = (res[n]["repository bytes"] / 2**20 for n in ("vaultwick", "restic", "borg"))
    print(f"{'repository MiB':<22}{v:>12.0f}{r:>12.0f}{b:>12.0f}{v / r:>11.2f}{v / b:>9.2f}")
    if os.environ.get("VW_BENCH_KEEP") != "1":
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
