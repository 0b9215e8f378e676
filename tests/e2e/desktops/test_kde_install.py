"""The program as `cmake --install` puts it under a prefix of its own, run on a real headless
KWin. The install ships the desktop entry that grants KWin's window list; KWin reads entries only
from the session's data folders, so when the prefix's share folder is not among them the observer
takes the script route and its line on standard error says which folder to add, and once the
session adds it KWin grants the list.
"""
import os
import re
import shutil
import subprocess
import tempfile
import time

import pytest

from harness import BIN, DEADLINE
from kwin_rig import KWin

DEFAULT_DATA_DIRS = "/usr/local/share:/usr/share"
SCRIPT_NOTE = "a KWin script reports the active window instead"


@pytest.fixture(scope="module")
def prefix():
    """The built program installed into a throw-away prefix."""
    root = tempfile.mkdtemp(prefix="strimlet-prefix-")
    print("installing the build into", root)
    run = subprocess.run(["cmake", "--install", os.path.dirname(os.path.realpath(BIN)),
                          "--prefix", root], capture_output=True, text=True,
                         timeout=10 * DEADLINE)
    assert run.returncode == 0, f"cmake --install failed: {run.stdout}{run.stderr}"
    assert os.path.exists(os.path.join(root, "share", "applications", "strimlet.desktop"))
    yield root
    shutil.rmtree(root, ignore_errors=True)


def installed(prefix):
    """Launcher words that run the installed copy in place of the built program, which the
    harness names as the shell's $0 (unused) before the observer's own arguments."""
    return ["sh", "-c", f'exec "{prefix}/bin/strimlet" "$@"']


@pytest.fixture
def kwin(request):
    session = KWin(grant_window_list=False, data_dirs=request.param)
    try:
        session.start()
        yield session
    finally:
        session.stop()
        session.remove()


@pytest.mark.parametrize("kwin", [DEFAULT_DATA_DIRS], indirect=True)
def test_entry_outside_the_data_folders_names_the_folder_to_add(kwin, prefix, home,
                                                                observer_factory):
    obs = observer_factory(home=home, env=kwin.observer_env(), launcher=installed(prefix))
    line = obs.wait_stderr(re.escape(SCRIPT_NOTE))
    share = os.path.join(prefix, "share")
    assert f"add {share} to XDG_DATA_DIRS" in line, line
    assert f"{share}/applications/strimlet.desktop is installed" in line, line
    # The entry is in place: telling the user to install it would send them round in circles.
    assert "cmake --install" not in line, line
    assert obs.proc.poll() is None


def test_adding_the_folder_grants_the_window_list(prefix, home, observer_factory):
    """Following the advice works: with the prefix's share folder in the session's data folders,
    KWin lists its windows to the installed program, which then needs no KWin script."""
    session = KWin(grant_window_list=False,
                   data_dirs=os.path.join(prefix, "share") + ":" + DEFAULT_DATA_DIRS)
    try:
        session.start()
        apps = [session.start_mousepad(), session.start_zenity("Dialog one")]
        obs = observer_factory(home=home, env=session.observer_env(), launcher=installed(prefix))
        # The first look is no change; focus moves until the observer reports one.
        deadline = time.monotonic() + 4 * DEADLINE
        turn = 0
        while True:
            assert time.monotonic() < deadline, f"no focus change seen; {obs.stderr_lines}"
            session.focus(apps[turn % 2])
            turn += 1
            try:
                obs.next_event("window.focus", timeout=DEADLINE / 3)
                break
            except AssertionError as quiet:
                if "line within" not in str(quiet):
                    raise
        assert not any(SCRIPT_NOTE in line for line in obs.stderr_lines), obs.stderr_lines
    finally:
        session.stop()
        session.remove()
