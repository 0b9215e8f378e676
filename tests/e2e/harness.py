"""Running the built observer as a host does, and checking every line it writes.

An Observer is a child process with its options, environment and a private HOME. Its standard
output is read line by line on a thread; tests wait for lines with generous deadlines, never by
sleeping and hoping. Every event line is checked against the protocol as it arrives.
"""
import json
import os
import queue
import re
import signal
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("STRIMLET_BIN", os.path.join(ROOT, "build", "strimlet"))
DEADLINE = float(os.environ.get("STRIMLET_TEST_DEADLINE", "30"))

ENVELOPE_ORDER = ["envelope_version", "provider", "resource", "event_type", "severity",
                  "timestamp", "payload"]
TIMESTAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$")
HASH64 = re.compile(r"^[0-9a-f]{64}$")
TIME_MEMBERS = {"timestamp", "focus_started_at", "focus_ended_at", "window_start", "window_end",
                "session_start", "session_end"}


def wait_until(predicate, timeout=DEADLINE, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


def all_threads_stopped(pid):
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/stat") as f:
            # The state follows the command name, which is in parentheses.
            if f.read().rsplit(")", 1)[1].split()[0] != "T":
                return False
    return True


def inotify_queue_limit_or_skip():
    """The kernel's inotify queue length; skips the test where it is too long to fill quickly."""
    import pytest
    with open("/proc/sys/fs/inotify/max_queued_events") as f:
        queued = int(f.read())
    if queued > 100_000:
        pytest.skip(f"fs.inotify.max_queued_events is {queued}: too many events to overflow it quickly")
    return queued


def overflow_inotify_queue_while_stopped(obs, a, b, queued, during=lambda: None):
    """Stops the observer, changes the files `a` and `b` in turn until its inotify queue of
    `queued` events must have overflowed, runs `during` (changes that then find the queue full)
    and lets the observer go on."""
    obs.proc.send_signal(signal.SIGSTOP)
    try:
        # The signal only asks: a thread still running could read the first changes.
        wait_until(lambda: all_threads_stopped(obs.proc.pid), what="the observer to stop")
        # Alternating files, so the kernel cannot fold the changes into one event.
        for _ in range(queued // 2 + 500):
            for path in (a, b):
                with open(path, "a") as f:
                    f.write("x")
        during()
    finally:
        obs.proc.send_signal(signal.SIGCONT)


def _pairs_sorted(pairs):
    names = [name.encode() for name, _ in pairs]
    assert names == sorted(names), f"members not in ascending byte order: {names}"
    return dict(pairs)


def _check_values(obj):
    for name, value in obj.items():
        if isinstance(value, dict):
            _check_values(value)
        elif name in TIME_MEMBERS:
            assert isinstance(value, str) and TIMESTAMP.match(value), f"{name}={value!r}"
        elif name == "process_name_hash":
            assert HASH64.match(value), f"{name}={value!r}"


def check_protocol_line(line):
    """Checks one event line's form and returns the parsed envelope."""
    assert line.endswith("\n") and line.count("\n") == 1, repr(line)
    body = line[:-1]
    assert body == body.strip() and "\r" not in body, repr(line)
    ordered = json.loads(body, object_pairs_hook=lambda pairs: pairs)
    assert [name for name, _ in ordered] == ENVELOPE_ORDER, ordered
    envelope = json.loads(body)
    # Payload members at every level are written in ascending byte order.
    json.loads(json.dumps(envelope["payload"]), object_pairs_hook=_pairs_sorted)
    json.loads(body[body.index('"payload":') + len('"payload":'):-1], object_pairs_hook=_pairs_sorted)
    assert envelope["envelope_version"] == "2.0.0"
    assert envelope["provider"] == "halvane-sidecar"
    assert envelope["event_type"] == "custom"
    assert envelope["severity"] == "info"
    assert TIMESTAMP.match(envelope["timestamp"]), envelope["timestamp"]
    payload = envelope["payload"]
    assert envelope["resource"] == f"device/{payload['device_id']}/workspace/{payload['workspace_id']}/capture"
    _check_values(payload)
    for validator in LINE_VALIDATORS:
        validator(envelope)
    return envelope


# Further checks register here and run on every line.
LINE_VALIDATORS = []

SCHEMA_PATH = os.path.join(ROOT, "schema", "strimlet-line.schema.json")


def _schema_validator():
    import jsonschema  # Debian's python3-jsonschema

    with open(SCHEMA_PATH) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)

    def validate(envelope):
        errors = sorted(validator.iter_errors(envelope), key=lambda e: list(e.path))
        assert not errors, f"line does not match the published schema: {errors[0].message} at {list(errors[0].path)}"

    return validate


LINE_VALIDATORS.append(_schema_validator())

SCHEMA_TOOLS = os.path.join(ROOT, "tests", "schema")


class StrictSchema:
    """The same schema under ajv in strict mode, with its discriminator on payload.kind: one
    node process per test session, started at the first line, answering line by line. Its
    packages come from npm, installed by the test command (`npm ci --prefix tests/schema`)."""

    def __init__(self):
        self._proc = None
        self._lock = threading.Lock()

    def _start(self):
        if not os.path.isdir(os.path.join(SCHEMA_TOOLS, "node_modules", "ajv")):
            raise AssertionError("the schema tools are not installed: run "
                                 "`npm ci --prefix tests/schema` (scripts/test.sh does)")
        self._proc = subprocess.Popen(["node", os.path.join(SCHEMA_TOOLS, "check_schema.mjs"), "validate"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def errors(self, envelope):
        """ajv's messages for one envelope; empty when it matches."""
        with self._lock:
            if self._proc is None:
                self._start()
            self._proc.stdin.write(json.dumps(envelope) + "\n")
            self._proc.stdin.flush()
            answer = self._proc.stdout.readline()
        assert answer, "the strict schema validator (node) ended; its message is above"
        return json.loads(answer)["errors"]

    def validate(self, envelope):
        errors = self.errors(envelope)
        assert not errors, f"line does not match the published schema under ajv's strict mode: {errors}"


STRICT_SCHEMA = StrictSchema()
LINE_VALIDATORS.append(STRICT_SCHEMA.validate)


class Observer:
    def __init__(self, args=(), env=None, home=None, stdin=subprocess.PIPE, launcher=()):
        """`launcher` words go before the program, e.g. to run it as another user."""
        self.home = home
        full_env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVIK_", "STRIMLET_"))}
        full_env.pop("STRIMLET_BIN", None)
        if home is not None:
            full_env["HOME"] = str(home)
        full_env.update(env or {})
        for k in [k for k, v in full_env.items() if v is None]:
            del full_env[k]
        self.proc = subprocess.Popen([*launcher, BIN, *args], stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env)
        self.lines = queue.Queue()
        self.all_lines = []
        self.events = []
        self.stderr_lines = []
        self._stdout_thread = threading.Thread(target=self._read_stdout, daemon=True)
        self._stderr_thread = threading.Thread(target=self._read_stderr, daemon=True)
        self._stdout_thread.start()
        self._stderr_thread.start()

    def _read_stdout(self):
        for raw in iter(self.proc.stdout.readline, b""):
            line = raw.decode("utf-8")  # raises, and so fails the test, on invalid UTF-8
            self.all_lines.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def _read_stderr(self):
        for raw in iter(self.proc.stderr.readline, b""):
            self.stderr_lines.append(raw.decode("utf-8", "replace"))

    def send(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def next_line(self, timeout=DEADLINE):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no line within {timeout}s; stderr: {self.stderr_lines}")
        if line is None:
            raise AssertionError(f"standard output ended; stderr: {self.stderr_lines}")
        if line != "pong\n":
            self.events.append(check_protocol_line(line))
        return line

    def next_pong(self, timeout=DEADLINE):
        """Waits for the next pong; event lines that come first are checked and kept."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or self.next_line(timeout=max(left, 0.001)) == "pong\n":
                if left <= 0:
                    raise AssertionError(f"no pong within {timeout}s; stderr: {self.stderr_lines}")
                return

    def next_event(self, kind=None, timeout=DEADLINE, where=lambda e: True):
        """The next event line (of `kind`, meeting `where`), skipping pongs and other kinds."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {kind or 'event'} line within {timeout}s; stderr: {self.stderr_lines}")
            line = self.next_line(timeout=left)
            if line == "pong\n":
                continue
            event = self.events[-1]
            if (kind is None or event["payload"]["kind"] == kind) and where(event):
                return event

    def wait_stderr(self, pattern, timeout=DEADLINE):
        regex = re.compile(pattern)
        return wait_until(lambda: next((l for l in self.stderr_lines if regex.search(l)), None),
                          timeout, f"stderr matching {pattern!r}")

    def wait_exit(self, timeout=DEADLINE):
        code = self.proc.wait(timeout=timeout)
        self._stdout_thread.join(timeout)
        self._stderr_thread.join(timeout)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            pass
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream:
                try:
                    stream.close()
                except OSError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
