"""Resident memory of the observer while names are made and removed at once in a watched folder,
as office lock files (.~lock.report-N.odt#), editor swap files and .part downloads are.

Runs the real program with file access on a private HOME, makes and removes the names in steps,
waits after each step until the observer has written the line of a marker made after it (so
every name of the step has been handled), and reads VmRSS and VmHWM from /proc/PID/status.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from proc_figures import status_kib

DEADLINE = 600.0


def say(text):
    print(f"==> {text}", file=sys.stderr, flush=True)


class Observer:
    def __init__(self, binary, home, root):
        env = dict(os.environ, HOME=str(home), STRIMLET_POLL_MS="250")
        self.proc = subprocess.Popen(
            [binary, "--enable-file-access", "--watch-paths", str(root)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.lines = 0
        self.deletes = 0
        self.paths_seen = set()
        self.lock = threading.Condition()
        self.stderr = []
        threading.Thread(target=self._read_stdout, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read_stdout(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines += 1
                if b'"event_type":"delete"' in raw:
                    self.deletes += 1
                if b"marker-" in raw:
                    data = json.loads(raw)["payload"]["data"]
                    self.paths_seen.add(data["path"])
                self.lock.notify_all()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            self.stderr.append(raw.decode(errors="replace"))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def mib(kib):
    return kib / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin", required=True, help="the observer to measure")
    parser.add_argument("--names", type=int, default=400_000, help="names in all")
    parser.add_argument("--step", type=int, default=50_000, help="names between two readings")
    parser.add_argument("--tree", action="store_true", help="make the folder a Git working tree")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="strimlet-churn-") as tmp:
        home = os.path.join(tmp, "home")
        root = os.path.join(home, "Documents")
        work = os.path.join(root, "report")
        os.makedirs(work)
        if args.tree:
            subprocess.run(["git", "init", "-q", work], check=True)
        obs = Observer(args.bin, home, root)
        markers = iter(range(1_000_000))

        def marker_seen(timeout):
            """Makes a marker; true once its line is out, so every change before it is handled."""
            name = f"marker-{next(markers)}.txt"
            open(os.path.join(work, name), "x").close()
            path = name if args.tree else f"Documents/report/{name}"
            with obs.lock:
                return obs.lock.wait_for(lambda: path in obs.paths_seen, timeout=timeout)

        def settle():
            if not marker_seen(DEADLINE):
                raise SystemExit(f"error: the observer wrote no line for a marker within "
                                 f"{DEADLINE:.0f} s; its standard error: {''.join(obs.stderr)[-2000:]}")

        try:
            say("Waiting for the observer to watch the folder")
            # A marker made before the watch gives no line: make another until one is seen.
            began = time.monotonic()
            while not marker_seen(2):
                if time.monotonic() - began > DEADLINE or obs.proc.poll() is not None:
                    raise SystemExit("error: the observer never reported the watched folder; "
                                     f"its standard error: {''.join(obs.stderr)[-2000:]}")
            settle()
            base = status_kib(obs.proc.pid, "VmRSS")
            print(f"{'names':>8}  {'VmRSS MiB':>9}  {'VmHWM MiB':>9}  {'growth MiB':>10}  "
                  f"{'seconds':>7}")
            print(f"{0:>8}  {mib(base):9.1f}  {mib(status_kib(obs.proc.pid, 'VmHWM')):9.1f}  "
                  f"{0.0:10.1f}  {0.0:7.1f}")
            done = 0
            began = time.monotonic()
            while done < args.names:
                say(f"Making and removing names {done + 1}..{done + args.step}")
                for i in range(done, done + args.step):
                    lock = os.path.join(work, f".~lock.report-{i}.odt#")
                    fd = os.open(lock, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
                    os.close(fd)
                    os.unlink(lock)
                done += args.step
                settle()
                rss = status_kib(obs.proc.pid, "VmRSS")
                hwm = status_kib(obs.proc.pid, "VmHWM")
                print(f"{done:>8}  {mib(rss):9.1f}  {mib(hwm):9.1f}  {mib(rss - base):10.1f}  "
                      f"{time.monotonic() - began:7.1f}", flush=True)
        finally:
            obs.stop()
        print(f"lines written: {obs.lines} (two a name, one a marker), of them deletes: "
              f"{obs.deletes}")
        if obs.stderr:
            print("standard error:\n" + "".join(obs.stderr[-10:]), end="")


if __name__ == "__main__":
    main()
