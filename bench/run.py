#!/usr/bin/env python3
"""run.py times a whole vorn-install run against what a user would run instead.

    python3 run.py --installer EXE --bundle ZIP --manifest JSON --work DIR [--runs N]

Commands, alternated run by run (A B C A B C ...):
  A  vorn-install, from a fresh update directory that goes straight through:
     the host has already exited, "commit" and "healthy" are in place;
  B  sha256sum bundle.zip && unzip -q -d DIR bundle.zip;
  C  bsdtar -xf bundle.zip -C DIR, then openssl dgst -sha256 bundle.zip.
Only the commands are timed; making the installed bundle, the host process and
the empty destination, and the clean-up after each run, are not. The archive is
read once first, so every run finds it in the page cache. Each run's writes are
flushed afterwards, so no run pays for the one before.

After the unzip pipeline its tree is flushed to the disk with one syncfs, as
vorn-install flushes its stage before "ready" (Linux); that is timed apart and
reported as the durability line, since the peers themselves flush nothing.

Before the last line come the installer's size, as built and stripped, and its
start-up time: the median of many runs with no arguments, each going as far as
the first failure ("invalid package"), which shows what loading and linking cost.

The steps helper (steps.cc, the installer's own code) then times, on the same
bundle unpacked twice into one folder, the installer's last steps: the check that
the stage still holds every entry as unpacked, and the swap (one exchange and one
move, the folder flushed after each) beside the renames one after the other of a
volume without the exchange, and beside the order the renames and flushes had
before the exchange.

The last lines are "vorn/durable-pipeline ratio D" (against the unzip pipeline with
its syncfs) and "vorn/unzip-pipeline ratio R, peak RSS M MiB", or, when the
installer did not go through, its standard error and exit status 1.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import time
import zipfile

ID = "0123456789abcdef0123456789abcdef"
BUNDLE = "Fenly.app"
OLD_EXECUTABLE = "#!/bin/sh\nexit 0\n"


def note(msg):
    print("bench: " + msg, file=sys.stderr, flush=True)


def subreaper():
    """subreaper makes the trial process ours once vorn-install has exited, so
    that it can be killed by its own id and reaped; false where Linux's
    PR_SET_CHILD_SUBREAPER is not had."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(36, 1, 0, 0, 0) == 0  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        return False


def children():
    """children lists the processes whose parent is this one (Linux /proc)."""
    me, found = os.getpid(), []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name in parentheses may hold spaces: fields follow the last ")".
        if int(stat[stat.rindex(b")") + 2 :].split()[1]) == me:
            found.append(int(name))
    return found


def syncfs():
    """syncfs is Linux's syncfs(2) through ctypes, or None where it is not had."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        return ctypes.CDLL(None, use_errno=True).syncfs
    except (OSError, AttributeError):
        return None


def spawn(argv):
    return os.posix_spawnp(argv[0], argv, os.environ, file_actions=[
        (os.POSIX_SPAWN_OPEN, fd, os.devnull, os.O_RDWR, 0) for fd in (0, 1, 2)])


class Result:
    def __init__(self):
        self.seconds, self.status, self.rss, self.failed = 0.0, 0, 0, None
        self.flush = None  # seconds to make the unpacked tree durable, when measured


def timed(measure, commands, out, err):
    """timed runs the commands one after the other while each succeeds, as the
    shell's && would: their summed wall time, the last exit status and the
    largest peak RSS in bytes, each as measure reports it."""
    r = Result()
    for argv in commands:
        p = subprocess.run([measure, out, err] + argv, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, check=False)
        if p.returncode != 0:
            sys.exit(f"bench: measure failed: {p.stderr.strip()}")
        seconds, rss, status = p.stdout.split()
        r.seconds += float(seconds)
        r.rss = max(r.rss, int(rss))
        r.status = int(status)
        if r.status != 0:
            r.failed = " ".join(argv)
            break
    return r


STARTUP_RUNS = 201


def footprint(installer, measure, work, strip="strip"):
    """footprint is the installer's size as built and stripped, in bytes, and the
    median seconds of a run with no arguments (a wrong invocation)."""
    stripped = os.path.join(work, "vorn-install.stripped")
    subprocess.run([strip, "-o", stripped, installer], check=True)
    size, small = os.path.getsize(installer), os.path.getsize(stripped)
    os.remove(stripped)
    out, err = os.path.join(work, "startup.out"), os.path.join(work, "startup.err")
    times = []
    for _ in range(STARTUP_RUNS):
        r = timed(measure, [[installer]], out, err)
        if r.status != 2 or not read(err).startswith("panic: invalid package\n"):
            sys.exit(f"bench: vorn-install without arguments: exit status {r.status},"
                     f" stderr {read(err)!r}")
        times.append(r.seconds)
    return size, small, statistics.median(times)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        self.reaper = subreaper()
        self.update = os.path.join(self.work, "vorn-" + ID)
        self.host = os.path.join(self.work, "host")
        self.installed = os.path.join(self.host, BUNDLE)
        self.backup = self.installed + ".previous-" + ID
        self.out = os.path.join(self.work, "stdout")
        self.err = os.path.join(self.work, "stderr")
        self.dest = os.path.join(self.work, "out")
        self.bundle = os.path.join(self.update, "bundle.zip")

    def setup(self):
        if os.path.lexists(self.work):
            shutil.rmtree(self.work)
        os.makedirs(self.update)
        os.makedirs(self.host)
        installer = os.path.join(self.update, "vorn-install")
        shutil.copy2(self.args.installer, installer)
        shutil.copy2(self.args.manifest, os.path.join(self.update, "manifest.json"))
        try:  # one inode, so one copy in the page cache
            os.link(self.args.bundle, self.bundle)
        except OSError:
            shutil.copy2(self.args.bundle, self.bundle)
        for marker in ("commit", "healthy"):
            open(os.path.join(self.update, marker), "wb").close()
        with open(self.bundle, "rb") as f:  # the warm-up read
            while f.read(1 << 24):
                pass
        return installer

    # --- A: vorn-install ---

    def install_old(self):
        """install_old puts version 1 in place: its executable and package.json."""
        macos = os.path.join(self.installed, "Contents", "MacOS")
        os.makedirs(macos)
        exe = os.path.join(macos, "Electron")
        with open(exe, "w") as f:
            f.write(OLD_EXECUTABLE)
        os.chmod(exe, 0o755)
        app = os.path.join(self.installed, "Contents", "Resources", "app")
        os.makedirs(app)
        with open(os.path.join(app, "package.json"), "w") as f:
            json.dump({"name": "fenly", "version": "1.0.0"}, f)

    def gone_host(self):
        """gone_host is the id of a process that has already exited."""
        pid = spawn(["true"])
        os.waitpid(pid, 0)
        return pid

    def reap_trial(self):
        """reap_trial kills the launched trial, which outlives vorn-install."""
        if not self.reaper:
            return  # it ends by itself two seconds after the launch
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            kids = children()
            if not kids:
                return
            for pid in kids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                os.waitpid(pid, 0)
        note("warning: a process launched by vorn-install would not end")

    def vorn(self, installer):
        self.install_old()
        ready = os.path.join(self.update, "ready")
        if os.path.exists(ready):
            os.remove(ready)
        argv = [installer, self.installed, ID, str(self.gone_host())]
        r = timed(self.args.measure, [argv], self.out, self.err)
        self.reap_trial()

        out, err = read(self.out), read(self.err)
        problems = []
        if r.status != 0:
            problems.append(f"exit status {r.status}")
        if out != "finished\n":
            problems.append(f"stdout {out!r}, not 'finished'")
        if err:
            problems.append("a message on stderr")
        if not problems:
            version = installedversion(self.installed)
            if version != self.args.version:
                problems.append(f"installed version {version!r}, not {self.args.version!r}"
                                " (rolled back?)")
            if not os.path.isdir(self.backup):
                problems.append("no backup bundle " + os.path.basename(self.backup))
        stages = [n for n in os.listdir(self.host) if n.startswith(".vorn-stage-")]
        if stages:
            problems.append("stage directory left behind: " + ", ".join(stages))
        if problems:
            r.failed = "; ".join(problems) + "\n"
            if err:
                r.failed += "--- stderr of vorn-install ---\n" + err
        for name in os.listdir(self.host):  # the new bundle, the backup, any leftover
            path = os.path.join(self.host, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
        return r

    # --- B and C: the peers ---

    def peer(self, commands, made, flush=None):
        os.makedirs(self.dest)
        r = timed(self.args.measure, [c(self.bundle, self.dest) for c in commands],
                  os.devnull, self.err)
        if flush and not r.failed:
            fd = os.open(self.dest, os.O_RDONLY)
            start = time.monotonic()
            ok = flush(fd) == 0
            r.flush = time.monotonic() - start if ok else None
            os.close(fd)
        if r.failed:
            r.failed = f"{r.failed}: exit status {r.status}\n" + read(self.err)
        elif not os.path.isfile(os.path.join(self.dest, made)):
            r.failed = f"{made} was not extracted"
        shutil.rmtree(self.dest)
        return r


PIPELINE = [
    lambda z, d: ["sha256sum", z],
    lambda z, d: ["unzip", "-q", "-d", d, z],
]
FASTEST = [
    lambda z, d: ["bsdtar", "-xf", z, "-C", d],
    lambda z, d: ["openssl", "dgst", "-sha256", z],
]


def installedversion(app):
    """installedversion is the version of the bundle at app: its
    Contents/Resources/app/package.json's, or without one the package.json in its
    app.asar (a header of four 32-bit numbers and JSON, then the files' bytes), or None."""
    try:
        with open(os.path.join(app, "Contents/Resources/app/package.json"), "rb") as f:
            return json.load(f).get("version")
    except FileNotFoundError:
        pass
    except (OSError, ValueError):
        return None
    try:
        with open(os.path.join(app, "Contents/Resources/app.asar"), "rb") as f:
            _, size, _, length = struct.unpack("<4I", f.read(16))
            entry = json.loads(f.read(length))["files"]["package.json"]
            f.seek(8 + size + int(entry["offset"]))
            return json.loads(f.read(entry["size"])).get("version")
    except (OSError, ValueError, KeyError, TypeError, struct.error):
        return None


def laststeps(steps, bundle, work, runs):
    """laststeps runs the steps helper in a fresh folder of work: name -> (median, min,
    max, entries), seconds."""
    where = os.path.join(work, "steps")
    os.makedirs(where)
    try:
        p = subprocess.run([steps, bundle, where, str(runs)], capture_output=True, text=True,
                           check=False)
    finally:
        shutil.rmtree(where, ignore_errors=True)
    if p.returncode != 0:
        sys.exit(f"bench: steps failed: {p.stderr.strip()}")
    out = {}
    for line in p.stdout.splitlines():
        name, med, lo, hi, n = line.split()
        out[name] = (float(med), float(lo), float(hi), int(n))
    return out


def mib(n):
    return n / (1 << 20)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--installer", required=True)
    p.add_argument("--measure", required=True, help="the measure helper (measure.cc)")
    p.add_argument("--bundle", required=True)
    p.add_argument("--manifest", required=True)
    p.add_argument("--work", required=True, help="scratch directory, made afresh")
    p.add_argument("--version", default="2.0.0", help="the signed version")
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--strip", default="strip", help="the strip tool for the installer's architecture")
    p.add_argument("--steps", help="the steps helper (steps.cc)")
    args = p.parse_args()
    if args.runs < 1:
        p.error("--runs must be at least 1")

    b = Bench(args)
    installer = b.setup()
    with zipfile.ZipFile(b.bundle) as z:
        entries = z.infolist()
    unpacked = sum(e.file_size for e in entries)

    made = os.path.join(BUNDLE, "Contents", "MacOS", "Electron")
    flush = syncfs()
    commands = [
        ("vorn-install (whole run)", lambda: b.vorn(installer)),
        ("sha256sum && unzip", lambda: b.peer(PIPELINE, made, flush)),
    ]
    skipped = shutil.which("bsdtar") is None
    if skipped:
        note("bsdtar not found (Debian: libarchive-tools): skipping bsdtar + openssl")
    else:
        commands.append(("bsdtar + openssl dgst", lambda: b.peer(FASTEST, made)))

    steps = None
    results = {name: [] for name, _ in commands}
    failure = {}
    try:
        note(f"timing {STARTUP_RUNS} start-ups of vorn-install")
        size, stripped, startup = footprint(args.installer, args.measure, b.work, args.strip)
        note(f"timing {args.runs} runs of each command")
        for i in range(args.runs):
            for name, run in commands:
                if name in failure:
                    continue  # one failure says it all; the others still run
                r = run()
                os.sync()
                if r.failed:
                    failure[name] = r.failed
                    note(f"{name} failed: " + r.failed.splitlines()[0])
                else:
                    results[name].append(r)
            note(f"run {i + 1}/{args.runs} done")
        if args.steps:
            note("timing the installer's last steps")
            steps = laststeps(args.steps, args.bundle, b.work, max(args.runs, 11))
    finally:
        shutil.rmtree(b.work, ignore_errors=True)

    print(f"\nbundle.zip {mib(os.path.getsize(args.bundle)):.1f} MiB, {len(entries)} entries,"
          f" {mib(unpacked):.1f} MiB unpacked; {args.runs} run(s) each, {os.cpu_count()} cores")
    pipeline = results["sha256sum && unzip"]
    base = statistics.median(r.seconds for r in pipeline) if pipeline else None
    print(f"{'command':<26} {'median':>8} {'min':>8} {'max':>8} {'peak RSS':>10} {'vs unzip':>9}")
    for name, _ in commands:
        rs = results[name]
        if name in failure or not rs:
            print(f"{name:<26} {'failed':>8}")
            continue
        t = [r.seconds for r in rs]
        med = statistics.median(t)
        ratio = f"{med / base:.2f}" if base else "-"
        print(f"{name:<26} {med:7.3f}s {min(t):7.3f}s {max(t):7.3f}s "
              f"{mib(max(r.rss for r in rs)):6.1f} MiB {ratio:>9}")
    if skipped:
        print("bsdtar + openssl dgst: skipped, bsdtar not installed")

    print(f"vorn-install {mib(size):.2f} MiB as built, {mib(stripped):.2f} MiB stripped;"
          f" start-up to its first failure {startup * 1e3:.2f} ms"
          f" (median of {STARTUP_RUNS} runs)")

    if failure:
        for name, text in failure.items():
            print(f"\n{name} FAILED: {text}", end="" if text.endswith("\n") else "\n")
        sys.exit(1)
    vorn = results["vorn-install (whole run)"]
    flushes = [r.flush for r in pipeline if r.flush is not None]
    if steps:
        ms = lambda s: f"{s * 1e3:.2f} ms"
        u, c = steps["unpack"], steps["check"]
        print(f"stage check: {c[3]} entries walked in {ms(c[0])} (min {ms(c[1])}, max {ms(c[2])});"
              f" their unpacking {u[0]:.3f}s")
        e, p2, o = steps["exchange"], steps["renames"], steps["before"]
        print(f"swap: move to the backup name + exchange, the folder flushed once, {ms(e[0])}"
              f" (min {ms(e[1])}, max {ms(e[2])}); without the exchange {ms(p2[0])};"
              f" renames and flushes as before the exchange {ms(o[0])}")
    vorn_median = statistics.median(r.seconds for r in vorn)
    if flushes:
        med = statistics.median(flushes)
        share = med / vorn_median
        print(f"durability: one syncfs of the unpacked tree, median {med:.3f}s"
              f" (min {min(flushes):.3f}s, max {max(flushes):.3f}s), {share:.0%} of the vorn run")
        durable = statistics.median(r.seconds + r.flush for r in pipeline if r.flush is not None)
        print(f"vorn/durable-pipeline ratio {vorn_median / durable:.2f}"
              f" (sha256sum && unzip, then syncfs: {durable:.3f}s)")
    else:
        print("durability: not measured here (Linux syncfs only)")
    ratio = vorn_median / base
    print(f"vorn/unzip-pipeline ratio {ratio:.2f}, peak RSS {mib(max(r.rss for r in vorn)):.1f} MiB")


if __name__ == "__main__":
    main()
