"""The measuring half of bench/wakeups_and_latency.sh: see there for what and why.

Arguments: PROGRAM STATE_DIR DISPLAY PULSE_SERVER QUIET_SECONDS SWITCHES.
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, "tests/e2e")
sys.path.insert(0, "tests/e2e/wayland")
from sway import Sway, _as_user  # noqa: E402

program, state, display, pulse_server = sys.argv[1:5]
quiet, switch_count = float(sys.argv[5]), int(sys.argv[6])
LINE_WAIT = 10.0  # a switch whose lines have not come by then counts as missed


def say(text):
    print(f"==> {text}", file=sys.stderr, flush=True)


SYSCALLS = {"0": "read", "7": "poll", "35": "nanosleep", "128": "rt_sigtimedwait",
            "202": "futex", "230": "clock_nanosleep", "232": "epoll_wait", "271": "ppoll",
            "281": "epoll_pwait"}


def sleeping_in(pid, task):
    """Where an unnamed thread sleeps (x86-64 system call numbers), to tell the threads apart."""
    try:
        with open(f"/proc/{pid}/task/{task}/syscall") as f:
            number = f.read().split()[0]
    except (OSError, IndexError):
        return "?"
    return SYSCALLS.get(number, f"syscall {number}")


def threads(pid):
    """Each thread's name and its wake-ups so far (voluntary plus involuntary switches)."""
    found = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                name = f.read().strip()
            if task == str(pid):
                name += ", main"
            name += ", in " + sleeping_in(pid, task)
            with open(f"/proc/{pid}/task/{task}/status") as f:
                count = sum(int(line.split()[1]) for line in f
                            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except OSError:
            continue  # ended between the listing and the read
        found[task] = (name, count)
    return found


def quiet_wakeups(pids, seconds):
    """Wake-ups of each process (and each of its threads) over `seconds` of nothing happening."""
    before = {who: threads(pid) for who, pid in pids.items()}
    time.sleep(seconds)  # the span measured
    result = {}
    for who, pid in pids.items():
        after = threads(pid)
        per_thread = {}
        for task, (name, count) in after.items():
            start = before[who].get(task, (name, 0))[1]
            per_thread[f"{name} ({task})"] = count - start
        result[who] = per_thread
    return result


class Lines:
    """A child's standard output, each line with the monotonic time it was read."""

    def __init__(self, proc, keep=lambda line: True):
        self.proc, self.keep, self.lines = proc, keep, []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            now = time.monotonic()
            line = raw.decode(errors="replace")
            if self.keep(line):
                with self.cond:
                    self.lines.append((now, line))
                    self.cond.notify_all()

    def wait_count(self, count, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.lines) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
        return True


def focus_line(line):
    try:
        return json.loads(line)["payload"]["kind"] == "window.focus"
    except (ValueError, KeyError, TypeError):
        return False


def start_observer(env):
    home = os.path.join(state, f"home-{len(os.listdir(state))}")
    watched = os.path.join(home, "watched")
    os.makedirs(watched)
    env = {**{k: v for k, v in os.environ.items() if not k.startswith(("TAVIK_", "STRIMLET_"))},
           **{k: v for k, v in env.items() if v is not None}, "HOME": home, "PULSE_SERVER": pulse_server}
    for k, v in list(env.items()):
        if v is None:
            del env[k]
    proc = subprocess.Popen([program, "--enable-file-access", "--watch-paths", watched,
                             "--enable-input-cadence", "--enable-meeting-presence"],
                            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=open(os.path.join(home, "stderr.log"), "wb"))
    lines = Lines(proc, focus_line)
    # Running and answering: its start-up is over.
    proc.stdin.write(b"ping\n")
    proc.stdin.flush()
    return proc, lines, home


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(p / 100 * (len(ordered) - 1)))]


def run_switches(observer_lines, peer_lines, switch, targets):
    """`switch_count` switches between `targets`, each waited for on both sides. Returns
    (observer latencies, peer latencies, duration differences), all in milliseconds."""
    ours, peers, differences, lags = [], [], [], []
    peer_at = {}  # switch number -> when the peer told of it
    for n in range(switch_count + 1):
        seen, peer_seen = len(observer_lines.lines), len(peer_lines.lines)
        asked = time.monotonic()
        switch(targets[n % 2])
        got_peer = peer_lines.wait_count(peer_seen + 1, LINE_WAIT)
        got_ours = observer_lines.wait_count(seen + 2, LINE_WAIT)
        if got_peer:
            peer_at[n] = peer_lines.lines[peer_seen][0]
            peers.append(1000 * (peer_at[n] - asked))
        if got_ours:
            ours.append(1000 * (observer_lines.lines[seen][0] - asked))
            if got_peer:
                lags.append(1000 * (observer_lines.lines[seen][0] - peer_at[n]))
            closing = json.loads(observer_lines.lines[seen][1])["payload"]["data"]
            if n - 1 in peer_at and n in peer_at:
                peer_ms = 1000 * (peer_at[n] - peer_at[n - 1])
                differences.append(abs(closing["duration_ms"] - peer_ms))
        time.sleep(0.3)  # the next switch comes a moment later, as a user's would
    return ours, peers, differences, lags


def report(desktop, peer_name, wakeups, ours, peers, differences, lags):
    print(f"\n## {desktop}")
    for who in ("strimlet", peer_name):
        per_thread = wakeups[who]
        total = sum(per_thread.values())
        print(f"{who}: {total} wake-ups in {quiet:.0f} s = {total / quiet:.2f}/s (target for strimlet <= 0.5/s)")
        for name, count in sorted(per_thread.items(), key=lambda kv: -kv[1]):
            print(f"    {name:36} {count:6d}  {count / quiet:6.2f}/s")
    for who, values in (("strimlet", ours), (peer_name, peers)):
        if values:
            print(f"switch to line, {who}: median {statistics.median(values):.1f} ms, "
                  f"p95 {percentile(values, 95):.1f} ms over {len(values)} of {switch_count + 1} switches")
        else:
            print(f"switch to line, {who}: no line came")
    if lags:
        print(f"strimlet's line after {peer_name}'s, same switch: median {statistics.median(lags):.1f} ms, "
              f"p95 {percentile(lags, 95):.1f} ms")
    if differences:
        print(f"duration_ms against {peer_name}'s timestamps: median difference "
              f"{statistics.median(differences):.1f} ms, p95 {percentile(differences, 95):.1f} ms, "
              f"largest {max(differences):.1f} ms over {len(differences)} sessions")


def x11():
    env = {"DISPLAY": display, "WAYLAND_DISPLAY": None}
    xenv = {**os.environ, "DISPLAY": display}
    say("X11: opening two terminals")
    terms, windows = [], []
    for name in ("bench-one", "bench-two"):
        terms.append(subprocess.Popen(["xterm", "-name", name, "-class", f"org.example.{name}", "-e",
                                       "sleep", "3600"], env=xenv, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 30
        while True:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", f"^{name}$"],
                                   env=xenv, capture_output=True, text=True).stdout.split()
            if found:
                windows.append(found[0])
                break
            if time.monotonic() > deadline:
                sys.exit(f"error: the {name} window did not appear on {display}")
            time.sleep(0.05)
    activate = lambda w: subprocess.run(["xdotool", "windowactivate", "--sync", w],  # noqa: E731
                                        env=xenv, check=True, capture_output=True)
    activate(windows[0])
    peer = subprocess.Popen(["stdbuf", "-oL", "xprop", "-spy", "-root", "_NET_ACTIVE_WINDOW"], env=xenv,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        peer_lines = Lines(peer)
        peer_lines.wait_count(1, LINE_WAIT)  # xprop prints the current value first
        observer, lines, home = start_observer(env)
        try:
            say(f"X11: {quiet:.0f} quiet seconds")
            time.sleep(3)  # past start-up: connected, first read taken
            wakeups = quiet_wakeups({"strimlet": observer.pid, "xprop -spy": peer.pid}, quiet)
            say(f"X11: {switch_count} focus switches")
            ours, peers, differences, lags = run_switches(lines, peer_lines, activate, windows[::-1])
            report("X11 (Xvfb, openbox)", "xprop -spy", wakeups, ours, peers, differences, lags)
        finally:
            observer.kill()
            observer.wait()
    finally:
        peer.kill()
        peer.wait()
        for t in terms:
            t.kill()
            t.wait()


def wayland():
    say("sway: starting a private headless sway with two foot terminals")
    sway = Sway()
    try:
        sway.start()
        apps = [sway.start_foot("org.example.BenchOne", "one"), sway.start_foot("org.example.BenchTwo", "two")]
        apps[0].focus()
        # Line-buffered, so each event is read when it is written, not when a buffer fills.
        peer = subprocess.Popen([*_as_user(), "stdbuf", "-oL", "swaymsg", "-t", "subscribe", "-m",
                                 '["window"]'],
                                env=sway.client_env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            peer_lines = Lines(peer, lambda line: '"change": "focus"' in line or '"change":"focus"' in line)
            observer, lines, home = start_observer(sway.observer_env())
            try:
                say(f"sway: {quiet:.0f} quiet seconds")
                time.sleep(3)
                wakeups = quiet_wakeups({"strimlet": observer.pid, "swaymsg subscribe": peer.pid}, quiet)
                say(f"sway: {switch_count} focus switches")
                switch = lambda app: sway.msg(f"{app.criteria} focus")  # noqa: E731
                ours, peers, differences, lags = run_switches(lines, peer_lines, switch, apps[::-1])
                report("sway (headless)", "swaymsg subscribe", wakeups, ours, peers, differences, lags)
            finally:
                observer.kill()
                observer.wait()
        finally:
            peer.kill()
            peer.wait()
    finally:
        sway.stop()
        sway.remove()


x11()
wayland()
