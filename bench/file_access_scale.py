"""File access at scale, against inotifywait -m -r in the same run on the same tree.

Cases (each run starts a fresh observer, a fresh inotifywait and fresh trees):
  tree     10,000 new files in 100 folders of one Git working tree (tar -x), and an append to a
           file already resolved, made 0.5 s into that burst
  plain    the same burst outside any working tree
  clone    git clone of a local 5,000-file repository into the watched root
  memory   100,000 new files in 1,000 folders; peak RSS of the observer from GNU time

Times are taken where the lines arrive: each line of the observer's standard output and of
inotifywait's is stamped with the monotonic clock as this script reads it. Git runs are counted
by a wrapper `git` first on the observer's PATH (the archive and the clone use /usr/bin/git).
A burst counts as done once every file it made has its line and both streams have been quiet
for QUIET seconds; the last line is the last one before that quiet.
"""
import argparse
import collections
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

QUIET = 3.0
REAL_GIT = shutil.which("git", path="/usr/bin:/bin") or "/usr/bin/git"


def say(text):
    print(f"==> {text}", file=sys.stderr, flush=True)


class StampedLines:
    """Reads a stream line by line on a thread, keeping (monotonic time, text) of each."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            stamp = time.monotonic()
            with self.lock:
                self.lines.append((stamp, raw.decode("utf-8", "replace").rstrip("\n")))

    def snapshot(self):
        with self.lock:
            return list(self.lines)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise SystemExit(f"error: timed out after {timeout:.0f} s waiting for {what}")


class Run:
    """One observer and one inotifywait on `root`, with Git runs counted."""

    def __init__(self, binary, work, root, display, timed=False):
        self.work = work
        self.root = root
        self.home = os.path.join(work, "home")
        bindir = os.path.join(work, "bin")
        os.makedirs(bindir, exist_ok=True)
        self.git_log = os.path.join(work, "git-runs")
        with open(os.path.join(bindir, "git"), "w") as f:
            f.write(f'#!/bin/sh\necho "$2" >> "{self.git_log}"\nexec "{REAL_GIT}" "$@"\n')
        os.chmod(os.path.join(bindir, "git"), 0o755)
        env = {"HOME": self.home, "PATH": f"{bindir}:/usr/bin:/bin", "DISPLAY": display,
               "STRIMLET_POLL_MS": "250"}
        args = [binary, "--enable-file-access", "--watch-paths", root]
        self.rss_file = os.path.join(work, "peak-rss-kib")
        self.timed = timed
        if timed:
            args = ["/usr/bin/time", "-f", "%M", "-o", self.rss_file, *args]
        self.observer = subprocess.Popen(args, env=env, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = StampedLines(self.observer.stdout)
        self._events, self._parsed_upto = [], 0
        self._seen, self._seen_upto = set(), 0
        self.err = StampedLines(self.observer.stderr)
        self.peer = subprocess.Popen(
            # Line-buffered: into a pipe, stdio would hold its lines back in blocks. The changes
            # the observer watches for, not the opens and reads (each Git run reads .git).
            ["stdbuf", "-oL", "inotifywait", "-m", "-r", "-e", "create", "-e", "delete", "-e",
             "move", "-e", "modify", "-e", "attrib", "--format", "%w%f|%e", root],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.peer_out = StampedLines(self.peer.stdout)
        self.peer_err = StampedLines(self.peer.stderr)
        wait_until(lambda: any("Watches established" in t for _, t in self.peer_err.snapshot()),
                   120, "inotifywait to set up its watches")
        # Ready when a probe file has its line from both.
        probe = os.path.join(root, ".bench-probe")
        deadline = time.monotonic() + 120
        while not self.observer_paths_with(".bench-probe"):
            with open(probe, "a") as f:
                f.write("x")
            time.sleep(0.2)
            if time.monotonic() > deadline:
                raise SystemExit("error: the observer reported no probe line within 120 s; "
                                 f"its standard error: {self.err.snapshot()}")

    def observer_paths_with(self, suffix):
        return [t for _, t in self.out.snapshot() if f'"path":"' in t and suffix in t]

    def events(self):
        """(time, data) of every file.access line so far; each line is parsed once."""
        lines = self.out.snapshot()
        for stamp, text in lines[self._parsed_upto:]:
            try:
                payload = json.loads(text)["payload"]
            except (ValueError, KeyError):
                continue
            if payload.get("kind") == "file.access":
                self._events.append((stamp, payload["data"]))
        self._parsed_upto = len(lines)
        return self._events

    def git_runs(self):
        try:
            with open(self.git_log) as f:
                return [line.strip() for line in f]
        except FileNotFoundError:
            return []

    def settle(self, expected_paths, timeout):
        """Waits until every expected path has a line and both streams have been quiet."""
        deadline = time.monotonic() + timeout
        while True:
            now = time.monotonic()
            if now > deadline:
                raise SystemExit(f"error: the observer had not settled after {timeout:.0f} s")
            events = self.events()
            seen = {d["path"] for _, d in events[self._seen_upto:]} | self._seen
            self._seen, self._seen_upto = seen, len(events)
            last_out = self.out.snapshot()[-1][0] if self.out.snapshot() else 0
            last_peer = self.peer_out.snapshot()[-1][0] if self.peer_out.snapshot() else 0
            if expected_paths <= seen and now - max(last_out, last_peer) >= QUIET:
                return
            time.sleep(0.1)

    def rss_now_kib(self):
        pid = self.observer_pid()
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def observer_pid(self):
        """The observer itself: under GNU time, time's only child."""
        pid = self.observer.pid
        if not self.timed:
            return pid
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = f.read().split()
        except FileNotFoundError:
            return pid
        return int(children[0]) if children else pid

    def stop(self):
        target = self.observer_pid()
        try:
            os.kill(target, signal.SIGTERM)
        except ProcessLookupError:
            pass
        if self.peer.poll() is None:
            self.peer.terminate()
        for proc in (self.observer, self.peer):
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def make_archive(path, folders, files_per_folder):
    say(f"Making an archive of {folders * files_per_folder:,} files in {folders:,} folders")
    stage = tempfile.mkdtemp(prefix="strimlet-bench-stage-")
    try:
        for d in range(folders):
            folder = os.path.join(stage, f"d{d:04}")
            os.mkdir(folder)
            for i in range(files_per_folder):
                with open(os.path.join(folder, f"f{i:04}.txt"), "w") as f:
                    f.write("x\n")
        with tarfile.open(path, "w") as tar:
            for d in sorted(os.listdir(stage)):
                tar.add(os.path.join(stage, d), arcname=d)
    finally:
        shutil.rmtree(stage)


def archive_paths(prefix, folders, files_per_folder):
    return {f"{prefix}d{d:04}/f{i:04}.txt" for d in range(folders) for i in range(files_per_folder)}


def last_time(lines):
    return lines[-1][0] if lines else float("nan")


def burst(binary, display, scratch, archive, in_tree, folders, per_folder):
    """tar -x of the archive under the watched root; returns the figures of one run."""
    work = tempfile.mkdtemp(prefix="strimlet-bench-", dir=scratch)
    try:
        home = os.path.join(work, "home")
        root = os.path.join(home, "Documents")
        target = os.path.join(root, "proj")
        os.makedirs(target)
        if in_tree:
            subprocess.run([REAL_GIT, "init", "-q", target], check=True)
        known = os.path.join(target, "known.txt")
        with open(known, "w") as f:
            f.write("known\n")
        run = Run(binary, work, root, display)
        try:
            # The file to append to is resolved before the burst begins.
            with open(known, "a") as f:
                f.write("once\n")
            known_path = "known.txt" if in_tree else "Documents/proj/known.txt"
            wait_until(lambda: any(d["path"] == known_path for _, d in run.events()), 120,
                       "the line of the file resolved before the burst")
            runs_before = len(run.git_runs())
            out_before = len(run.out.snapshot())
            peer_before = len(run.peer_out.snapshot())
            appended = {}

            def append_later(start):
                time.sleep(max(0.0, start + 0.5 - time.monotonic()))
                appended["at"] = time.monotonic()  # before the write: its lines come after
                with open(known, "a") as f:
                    f.write("during the burst\n")

            start = time.monotonic()
            appender = threading.Thread(target=append_later, args=(start,))
            appender.start()
            subprocess.run(["tar", "-x", "-f", archive, "-C", target], check=True)
            tar_end = time.monotonic()
            appender.join()
            prefix = "" if in_tree else "Documents/proj/"
            run.settle(archive_paths(prefix, folders, per_folder), timeout=1800)
            out = run.out.snapshot()[out_before:]
            peer = run.peer_out.snapshot()[peer_before:]
            git = run.git_runs()[runs_before:]
            per_folder_runs = collections.Counter(git)
            append_line = next((t for t, d in run.events()
                                if d["path"] == known_path and t >= appended["at"]), None)
            append_peer = next((t for t, text in peer
                                if text.startswith(known + "|") and "MODIFY" in text
                                and t >= appended["at"]), None)
            figures = {
                "tar_s": tar_end - start,
                "peer_last_s": last_time(peer) - start,
                "observer_last_s": last_time(out) - start,
                "lag_s": last_time(out) - last_time(peer),
                "git_runs": len(git),
                "git_runs_most_in_one_folder": max(per_folder_runs.values(), default=0),
                "append_lag_s": (append_line - append_peer) if append_line and append_peer
                else float("nan"),
                "lines": len(out),
                "peer_last_event": peer[-1][1] if peer else "",
            }
            return figures
        finally:
            run.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def clone(binary, display, scratch, source):
    work = tempfile.mkdtemp(prefix="strimlet-bench-", dir=scratch)
    try:
        root = os.path.join(work, "home", "Documents")
        os.makedirs(root)
        run = Run(binary, work, root, display)
        try:
            out_before = len(run.out.snapshot())
            peer_before = len(run.peer_out.snapshot())
            runs_before = len(run.git_runs())
            start = time.monotonic()
            subprocess.run([REAL_GIT, "clone", "-q", source, os.path.join(root, "clone")],
                           check=True)
            clone_end = time.monotonic()
            tracked = subprocess.run([REAL_GIT, "-C", os.path.join(root, "clone"), "ls-files"],
                                     check=True, capture_output=True, text=True).stdout.split()
            run.settle(set(tracked), timeout=1800)
            out = run.out.snapshot()[out_before:]
            peer = run.peer_out.snapshot()[peer_before:]
            git = run.git_runs()[runs_before:]
            return {
                "clone_s": clone_end - start,
                "peer_last_s": last_time(peer) - start,
                "observer_last_s": last_time(out) - start,
                "lag_s": last_time(out) - last_time(peer),
                "git_runs": len(git),
                "lines": len(out),
            }
        finally:
            run.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def make_source_repository(path, folders, per_folder):
    say(f"Making a local repository of {folders * per_folder:,} files to clone")
    subprocess.run([REAL_GIT, "init", "-q", path], check=True)
    for d in range(folders):
        folder = os.path.join(path, f"m{d:03}")
        os.mkdir(folder)
        for i in range(per_folder):
            with open(os.path.join(folder, f"s{i:04}.c"), "w") as f:
                f.write(f"int v{d}_{i};\n")
    git = [REAL_GIT, "-C", path, "-c", "user.name=bench", "-c", "user.email=bench@localhost"]
    subprocess.run([*git, "add", "-A"], check=True)
    subprocess.run([*git, "commit", "-q", "-m", "files"], check=True)


def summary(name, runs, keys):
    print(f"\n{name} ({len(runs)} runs)")
    for key in keys:
        values = [r[key] for r in runs if r[key] == r[key]]  # NaN: not measured in that run
        if not values:
            continue
        print(f"  {key:32} median {statistics.median(values):10.3f}   "
              f"min {min(values):10.3f}   max {max(values):10.3f}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="the observer to measure")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cases", default="tree,plain,clone,memory")
    parser.add_argument("--files", type=int, default=10_000,
                        help="files of the tree and plain bursts (100 folders)")
    args = parser.parse_args()
    display = os.environ.get("DISPLAY")
    if not display:
        raise SystemExit("error: no DISPLAY; run this through bench/file_access_scale.sh")
    cases = args.cases.split(",")
    scratch = tempfile.mkdtemp(prefix="strimlet-bench-scale-")
    os.chmod(scratch, 0o755)
    try:
        per_folder = max(1, args.files // 100)
        archive = os.path.join(scratch, "burst.tar")
        if "tree" in cases or "plain" in cases:
            make_archive(archive, 100, per_folder)
        burst_keys = ["tar_s", "peer_last_s", "observer_last_s", "lag_s", "git_runs",
                      "git_runs_most_in_one_folder", "append_lag_s", "lines"]
        for case, in_tree in (("tree", True), ("plain", False)):
            if case not in cases:
                continue
            runs = []
            for n in range(args.runs):
                say(f"{case}: run {n + 1} of {args.runs}")
                runs.append(burst(args.bin, display, scratch, archive, in_tree, 100, per_folder))
                print(f"{case} run {n + 1}: {json.dumps(runs[-1])}", flush=True)
            summary(f"{case}: {100 * per_folder:,} new files in 100 folders "
                    f"{'of one working tree' if in_tree else 'outside any working tree'}",
                    runs, burst_keys)
        if "clone" in cases:
            source = os.path.join(scratch, "source")
            make_source_repository(source, 50, 100)
            runs = []
            for n in range(args.runs):
                say(f"clone: run {n + 1} of {args.runs}")
                runs.append(clone(args.bin, display, scratch, source))
                print(f"clone run {n + 1}: {json.dumps(runs[-1])}", flush=True)
            summary("clone: git clone of a local 5,000-file repository", runs,
                    ["clone_s", "peer_last_s", "observer_last_s", "lag_s", "git_runs", "lines"])
        if "memory" in cases:
            big = os.path.join(scratch, "big.tar")
            make_archive(big, 1000, 100)
            say("memory: 100,000 new files in 1,000 folders under GNU time")
            figures = burst_memory(args.bin, display, scratch, big)
            print(f"memory: {json.dumps(figures)}", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def burst_memory(binary, display, scratch, archive):
    """The plain burst of 100,000 files, with the observer under GNU time."""
    work = tempfile.mkdtemp(prefix="strimlet-bench-", dir=scratch)
    try:
        root = os.path.join(work, "home", "Documents")
        os.makedirs(root)
        run = Run(binary, work, root, display, timed=True)
        figures = {}
        try:
            start = time.monotonic()
            subprocess.run(["tar", "-x", "-f", archive, "-C", root], check=True)
            figures["tar_s"] = time.monotonic() - start
            expected = {f"Documents/d{d:04}/f{i:04}.txt" for d in range(1000) for i in range(100)}
            run.settle(expected, timeout=3600)
            figures["observer_last_s"] = last_time(run.out.snapshot()) - start
            figures["peer_last_s"] = last_time(run.peer_out.snapshot()) - start
            figures["vmhwm_kib"] = run.rss_now_kib()
            figures["git_runs"] = len(run.git_runs())
        finally:
            run.stop()
        with open(run.rss_file) as f:
            figures["peak_rss_kib_gnu_time"] = int(f.read().strip().splitlines()[-1])
        return figures
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
