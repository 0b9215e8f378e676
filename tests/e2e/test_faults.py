"""Faults a host or the machine can throw at the observer, each ending as it should: still
running and answering, or ended with the right fatal line."""
import os
import shutil
import subprocess
import tempfile

import pytest

from harness import BIN, wait_until

SECRET_FILE = ".tavik/strimlet-hmac-secret"


def test_a_megabyte_of_random_bytes_then_ping_is_answered(home, observer_factory):
    obs = observer_factory(home=home)
    obs.send(os.urandom(1 << 20))
    obs.send(b"\nping\n")
    assert obs.next_line() == "pong\n"
    assert obs.proc.poll() is None


@pytest.mark.skipif(shutil.which("setpriv") is None, reason="setpriv (util-linux) is missing")
def test_a_data_directory_that_is_not_writable_is_fatal():
    # Root writes anywhere, so the observer runs as nobody against a folder it may not write.
    base = tempfile.mkdtemp(prefix="strimlet-nobody-")
    try:
        os.chmod(base, 0o755)
        home = os.path.join(base, "home")
        data = os.path.join(home, ".tavik")
        os.makedirs(data)
        os.chmod(home, 0o755)
        os.chmod(data, 0o555)
        as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", BIN]
        done = subprocess.run(as_nobody, env={"HOME": home}, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)
        err = done.stderr.decode()
        assert done.returncode == 1
        assert err.startswith("[strimlet] fatal: ") and "Permission denied" in err, err
        assert os.listdir(data) == []

        # The same user with a writable folder starts: the failure above was the folder's.
        os.chmod(data, 0o777)
        proc = subprocess.Popen(as_nobody, env={"HOME": home}, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: os.path.exists(os.path.join(data, "strimlet-hmac-secret")),
                       what="the identity files written as nobody")
        finally:
            proc.kill()
            proc.wait()
    finally:
        shutil.rmtree(base, ignore_errors=True)
