"""The observer process as a host runs it: the ping probe, identity files, control input and
fatal start-up errors."""
import os
import re
import stat
import subprocess

import pytest

from harness import BIN, Observer, wait_until

ID_FILE = ".tavik/strimlet-device-id"
SECRET_FILE = ".tavik/strimlet-hmac-secret"


def test_ping_argument_answers_pong_and_touches_nothing(home):
    for args in (["ping"], ["ping", "--enable-file-access"]):
        done = subprocess.run([BIN, *args], env={"HOME": str(home)}, capture_output=True, timeout=30)
        assert done.returncode == 0
        assert done.stdout == b"pong\n"
        assert done.stderr == b""
    assert list(home.iterdir()) == []


def test_words_that_are_not_the_probe_start_the_observer(tmp_path, observer_factory):
    for n, args in enumerate((["PING"], [" ping"], ["ping "], ["--enable-file-access", "ping"])):
        home = tmp_path / f"home{n}"
        home.mkdir()
        obs = observer_factory(args, home=home, env={"STRIMLET_POLL_MS": "50"})
        wait_until(lambda: (home / SECRET_FILE).exists(), what=f"identity files after {args!r}")
        assert obs.proc.poll() is None
        obs.stop()


def test_identity_is_created_once_and_read_back(home, observer_factory):
    obs = observer_factory(home=home)
    wait_until(lambda: (home / SECRET_FILE).exists(), what="the secret file")
    obs.send(b"ping\n")
    assert obs.next_line() == "pong\n"
    device_id = (home / ID_FILE).read_bytes()
    secret = (home / SECRET_FILE).read_bytes()
    assert len(device_id) == 36 and device_id.startswith(b"dev_")
    int(device_id[4:], 16)
    assert device_id[4:].decode() == device_id[4:].decode().lower()
    assert len(secret) == 32
    assert stat.S_IMODE(os.stat(home / SECRET_FILE).st_mode) == 0o600
    assert sorted(p.name for p in (home / ".tavik").iterdir()) == ["strimlet-device-id", "strimlet-hmac-secret"]
    obs.stop()

    mtimes = [os.stat(home / f).st_mtime_ns for f in (ID_FILE, SECRET_FILE)]
    again = observer_factory(home=home)
    again.send(b"ping\n")
    assert again.next_line() == "pong\n"
    assert (home / ID_FILE).read_bytes() == device_id
    assert (home / SECRET_FILE).read_bytes() == secret
    assert [os.stat(home / f).st_mtime_ns for f in (ID_FILE, SECRET_FILE)] == mtimes


def test_ping_lines_are_answered_in_order_and_garbage_is_ignored(home, observer_factory):
    obs = observer_factory(home=home)
    obs.send(b"ping\n ping\r\n\tping \t\nPING\n\n\xff\xfe bad\nping\n")
    for _ in range(4):
        assert obs.next_line() == "pong\n"
    # A sentinel: had PING, the empty line or the bad line been answered, it would show here.
    obs.send(b"ping")
    obs.proc.stdin.close()
    assert obs.next_line() == "pong\n"
    wait_until(lambda: len(obs.all_lines) >= 5, what="five pongs")
    assert obs.all_lines == ["pong\n"] * 5
    assert obs.proc.poll() is None  # end of input stops only the control input


def test_closed_standard_input_leaves_the_observer_running(home, observer_factory):
    obs = observer_factory(home=home, stdin=subprocess.DEVNULL)
    wait_until(lambda: (home / SECRET_FILE).exists(), what="the secret file")
    assert obs.proc.poll() is None
    assert obs.stderr_lines == []


def run_to_exit(env):
    done = subprocess.run([BIN], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return done.returncode, done.stderr.decode()


@pytest.mark.parametrize("home", [None, "", "relative/home"], ids=["unset", "empty", "relative"])
def test_home_unset_empty_or_relative_is_fatal(tmp_path, home):
    env = {"PATH": os.environ.get("PATH", "")}
    if home is not None:
        env["HOME"] = home
    done = subprocess.run([BIN], env=env, cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert done.returncode == 1
    assert done.stderr.decode() == "[strimlet] fatal: HOME not set\n"
    assert list(tmp_path.iterdir()) == []  # no identity made wherever the host happened to be


@pytest.mark.parametrize("word, expected", [
    ("--version", r"^strimlet \d+\.\d+\.\d+ \(envelope 2\.0\.0, observation 1\.0\.0\)\n$"),
    ("--help", r"^usage: strimlet \[options\].*--enable-file-access.*SIGTERM"),
])
def test_version_and_help_answer_and_touch_nothing(home, word, expected):
    done = subprocess.run([BIN, word, "--enable-file-access"], env={"HOME": str(home)},
                          capture_output=True, timeout=30)
    assert done.returncode == 0
    assert re.match(expected, done.stdout.decode(), re.S), done.stdout
    assert done.stderr == b""
    assert list(home.iterdir()) == []


def test_a_misspelt_option_is_named_and_the_rest_still_counts(home, observer_factory):
    obs = observer_factory(["--enable-file-acess", "--watch-paths", "--not-an-option", "words",
                            "--enable-input-cadence", "--cadence-window-secs", "1"], home=home)
    obs.next_event("input.cadence")
    # The value of --watch-paths is a value, not an option; a plain word is not reported.
    assert [l for l in obs.stderr_lines if "unknown option" in l] == [
        "[strimlet] unknown option ignored: --enable-file-acess\n"]


def test_unusable_data_directory_or_secret_is_fatal_with_the_system_text(tmp_path):
    blocked = tmp_path / "blocked"
    blocked.mkdir()
    (blocked / ".tavik").write_text("a file where the folder should be")
    code, err = run_to_exit({"HOME": str(blocked)})
    assert code == 1
    assert err.startswith("[strimlet] fatal: ") and "Not a directory" in err and err.count("\n") == 1

    secret_dir = tmp_path / "secretdir"
    (secret_dir / SECRET_FILE).mkdir(parents=True)
    code, err = run_to_exit({"HOME": str(secret_dir)})
    assert code == 1
    assert err.startswith("[strimlet] fatal: ") and "Is a directory" in err


def test_unwritable_home_is_fatal(tmp_path):
    # Root may write anywhere, so use a HOME that cannot hold a folder.
    code, err = run_to_exit({"HOME": "/dev/null"})
    assert code == 1
    assert err.startswith("[strimlet] fatal: ") and "/dev/null/.tavik" in err
