"""File access end to end: the built observer watching real folders and real Git working trees.

Every observer gets a private HOME. Readiness is read from the kernel, never guessed: the
number of inotify watches the process holds (/proc/PID/fdinfo) tells when a tree is taken in.
Absence of a line is shown with a marker file: the marker's own line comes after everything
that happened before it, so a line that should not exist would have shown up first.
"""
import hashlib
import itertools
import os
import resource
import shutil
import stat
import subprocess
import tempfile

import pytest

import harness
from harness import DEADLINE, wait_until

_markers = itertools.count()
PROGRAM = harness.BIN


def repo_id(path):
    return hashlib.sha256(os.path.realpath(path).encode()).hexdigest()[:16]


def git_init(path):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["git", "init", "-q", str(path)], check=True)


def inotify_watches(pid):
    """Watches held by the file access watcher's inotify descriptors; None while it has none
    open. The desktop database watches the applications folders on a descriptor of its own,
    recognised by its watch on /usr/share/applications, and is not counted."""
    applications = os.stat("/usr/share/applications").st_ino
    total, found = 0, False
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(f"{fd_dir}/{fd}") != "anon_inode:inotify":
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                watches = [line for line in info if line.startswith("inotify wd:")]
        except OSError:
            continue
        inodes = {int(line.split(" ino:")[1].split()[0], 16) for line in watches}
        if applications in inodes:
            continue
        total += len(watches)
        found = True
    return total if found else None


def folders_above(roots):
    """The folders above the roots that the observer watches for `.git` entries: every
    ancestor of each existing root's real path, less those inside a watched tree."""
    real = [os.path.realpath(r) for r in roots if os.path.isdir(r)]
    inside = lambda a, r: a == r or a.startswith(r.rstrip("/") + "/")
    above = set()
    for r in real:
        a = r
        while a != "/":
            a = os.path.dirname(a)
            above.add(a)
    return {a for a in above if not any(inside(a, r) for r in real)}


def wait_watches(obs, count):
    """Waits for `count` watches of the trees, besides those on the folders above the roots."""
    count += getattr(obs, "watches_above", 0)
    wait_until(lambda: inotify_watches(obs.proc.pid) == count, what=f"{count} inotify watches")


def children_of(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            found += f.read().split()
    return found


def dirs_in(root):
    return 1 + sum(len(d) for _, d, _ in os.walk(root))


def touch_new(path):
    with open(path, "x"):
        pass


def append(path, text="x"):
    with open(path, "a") as f:
        f.write(text)


def next_data(obs, timeout=DEADLINE):
    return obs.next_event("file.access", timeout=timeout)["payload"]["data"]


def expect(obs, event_type, path, timeout=DEADLINE, **members):
    data = next_data(obs, timeout)
    assert (data["event_type"], data["path"]) == (event_type, path), data
    for name, value in members.items():
        assert data[name] == value, (name, data)
    return data


def marker(folder, reported_folder):
    name = f"marker{next(_markers)}.txt"
    touch_new(os.path.join(folder, name))
    return f"{reported_folder}/{name}" if reported_folder else name


def sync(obs, folder, reported_folder):
    """Creates a marker in `folder` and expects its line next."""
    expect(obs, "open", marker(folder, reported_folder))


def read_through_marker(obs, folder, reported_folder):
    """Every file.access line up to and including a fresh marker's."""
    path = marker(folder, reported_folder)
    obs.next_event("file.access", where=lambda e: e["payload"]["data"]["path"] == path)
    return [e["payload"]["data"] for e in obs.events if e["payload"]["kind"] == "file.access"]


@pytest.fixture
def start(observer_factory, home, desktop):
    def start_observer(roots, env=None, **kwargs):
        full_env = {"DISPLAY": desktop, "STRIMLET_POLL_MS": "100"}
        full_env.update(env or {})
        args = ["--enable-file-access", "--watch-paths", ",".join(str(r) for r in roots)]
        obs = observer_factory(args, env=full_env, home=home, **kwargs)
        real_roots = [os.path.join(home, str(r)[2:]) if str(r).startswith("~/") else str(r)
                      for r in roots]
        obs.watches_above = len(folders_above(real_roots))
        return obs
    return start_observer


@pytest.fixture
def docs(home):
    d = home / "Documents"
    d.mkdir()
    return d


def test_changes_to_files_in_a_plain_folder(start, docs):
    obs = start(["~/Documents"], env={"TAVIK_WORKSPACE_ID": "ws-7", "TAVIK_SESSION_ID": "s-1",
                                       "TAVIK_CONSENT_TIER": "3"})
    wait_watches(obs, 1)
    notes = docs / "notes.txt"
    touch_new(notes)
    event = obs.next_event("file.access")
    payload = event["payload"]
    assert payload["data"] == {"event_type": "open", "extension": "txt", "in_project": False,
                               "path": "Documents/notes.txt", "repo_id": "",
                               "timestamp": event["timestamp"]}
    assert payload["sampling"] == {"interval_ms": 100, "policy": "fsevents"}
    assert (payload["workspace_id"], payload["session_id"], payload["consent_tier"],
            payload["consent_revision"]) == ("ws-7", "s-1", 3, "dc-001-v1")

    # One append is one line; the marker after it shows there is no second.
    append(notes)
    expect(obs, "modify", "Documents/notes.txt")
    sync(obs, docs, "Documents")
    os.chmod(notes, 0o600)
    expect(obs, "modify", "Documents/notes.txt")
    os.rename(notes, docs / "Renamed.MD")
    expect(obs, "rename", "Documents/notes.txt", extension="txt")
    expect(obs, "rename", "Documents/Renamed.MD", extension="MD")
    os.unlink(docs / "Renamed.MD")
    expect(obs, "delete", "Documents/Renamed.MD")

    os.mkdir(docs / "folder")
    wait_watches(obs, 2)
    os.rmdir(docs / "folder")
    wait_watches(obs, 1)
    touch_new(docs / "a\\b.txt")
    expect(obs, "open", "Documents/a/b.txt", extension="txt")
    touch_new(docs / ".DS_Store")
    expect(obs, "open", "Documents/.DS_Store", extension="")
    # A name that is not UTF-8 is watched and resolved by its bytes and reported repaired.
    touch_new(os.path.join(bytes(docs), b"caf\xe9.txt"))
    expect(obs, "open", "Documents/caf\ufffd.txt", extension="txt")
    assert obs.stderr_lines == []


def test_paths_inside_working_trees(start, home, docs):
    proj = docs / "proj"
    git_init(proj)
    (proj / "a" / "b").mkdir(parents=True)
    obs = start([docs])
    wait_watches(obs, dirs_in(docs))
    touch_new(proj / "top.rs")
    expect(obs, "open", "top.rs", in_project=True, repo_id=repo_id(proj), extension="rs")
    touch_new(proj / "a" / "b" / "deep.txt")
    expect(obs, "open", "a/b/deep.txt", in_project=True, repo_id=repo_id(proj))
    os.mkdir(os.path.join(bytes(proj), b"d\xff"))
    wait_watches(obs, dirs_in(docs))
    touch_new(os.path.join(bytes(proj), b"d\xff", b"x.md"))
    expect(obs, "open", "d\ufffd/x.md", in_project=True, repo_id=repo_id(proj))
    # A file next to the working tree is in no project.
    touch_new(docs / "loose.txt")
    expect(obs, "open", "Documents/loose.txt", in_project=False, repo_id="")

    # Reached through a symbolic link, the tree keeps its identifier.
    link = home / "linked"
    os.symlink(docs, link)
    via_link = start([link])
    wait_watches(via_link, dirs_in(docs))
    touch_new(proj / "a" / "again.txt")
    expect(via_link, "open", "a/again.txt", in_project=True, repo_id=repo_id(proj))


def test_files_outside_home_and_without_git(start, home, docs, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    proj = docs / "proj"
    git_init(proj)
    empty_bin = tmp_path / "bin"
    empty_bin.mkdir()
    obs = start([outside, docs], env={"PATH": str(empty_bin)})
    wait_watches(obs, dirs_in(outside) + dirs_in(docs))
    touch_new(outside / "report.txt")
    expect(obs, "open", os.path.realpath(outside / "report.txt"), in_project=False)
    # No git on the PATH: a file in a working tree is reported as in no project.
    touch_new(proj / "src.c")
    expect(obs, "open", "Documents/proj/src.c", in_project=False, repo_id="")
    assert obs.stderr_lines == []


def test_missing_roots_are_skipped_and_blank_lists_watch_nothing(start, home, docs):
    obs = start([home / "missing", docs])
    wait_watches(obs, 1)
    touch_new(docs / "seen.txt")
    expect(obs, "open", "Documents/seen.txt")
    assert obs.stderr_lines == []

    # Commas and blanks only: an empty list, so not even the default Documents is watched.
    blank = start([" , ,"])
    wait_until(lambda: inotify_watches(blank.proc.pid) is not None, what="the watcher")
    touch_new(docs / "unseen.txt")
    touch_new(docs / "seen-again.txt")
    expect(obs, "open", "Documents/unseen.txt")
    expect(obs, "open", "Documents/seen-again.txt")  # the first observer saw both...
    blank.send(b"ping\n")
    assert blank.next_line() == "pong\n"              # ...the blank one wrote nothing at all
    assert inotify_watches(blank.proc.pid) == 0
    assert blank.stderr_lines == []


def test_file_in_a_tree_made_at_once_is_reported_once(start, docs):
    obs = start([docs])
    wait_watches(obs, 1)
    script = "; ".join(f"mkdir -p t{i}/a/b && : > t{i}/a/b/f{i}.txt" for i in range(10))
    subprocess.run(["sh", "-c", script], cwd=docs, check=True)
    lines = read_through_marker(obs, docs, "Documents")
    for i in range(10):
        path = f"Documents/t{i}/a/b/f{i}.txt"
        assert [d["event_type"] for d in lines if d["path"] == path] == ["open"], lines


def write_git_wrapper(folder, body):
    folder.mkdir()
    wrapper = folder / "git"
    wrapper.write_text("#!/bin/sh\n" + body)
    wrapper.chmod(0o755)
    return {"PATH": f"{folder}:{os.environ.get('PATH', '/usr/bin:/bin')}"}


def test_ten_appends_give_ten_lines_and_one_git_run(start, docs, tmp_path):
    proj = docs / "proj"
    git_init(proj)
    runs = tmp_path / "git-runs"
    real_git = shutil.which("git")
    env = write_git_wrapper(tmp_path / "bin", f'echo run >> "{runs}"\nexec "{real_git}" "$@"\n')
    target = proj / "data.csv"
    target.write_text("")
    obs = start([docs], env=env)
    wait_watches(obs, dirs_in(docs))
    for _ in range(10):
        append(target)
        expect(obs, "modify", "data.csv", in_project=True, repo_id=repo_id(proj))
    assert runs.read_text().splitlines() == ["run"]


def test_git_that_never_answers_costs_one_deadline(start, docs, tmp_path):
    proj = docs / "proj"
    git_init(proj)
    pids = tmp_path / "git-pids"
    env = write_git_wrapper(tmp_path / "bin", f'echo $$ >> "{pids}"\nexec sleep 3600\n')
    obs = start([docs], env=env)
    wait_watches(obs, dirs_in(docs))
    target = proj / "stuck.txt"
    touch_new(target)
    # After the deadline Git is killed and the file counts as in no working tree.
    expect(obs, "open", "Documents/proj/stuck.txt", timeout=DEADLINE + 15, in_project=False, repo_id="")
    hung = int(pids.read_text().split()[0])
    assert not os.path.exists(f"/proc/{hung}"), "the hung git was neither killed nor reaped"
    assert children_of(obs.proc.pid) == [], "a git child was left behind"
    # The watcher goes on, and the answer is kept: no second run for the same file.
    append(target)
    expect(obs, "modify", "Documents/proj/stuck.txt", in_project=False)
    assert len(pids.read_text().split()) == 1


def test_git_that_cannot_start_for_a_moment_is_asked_again(start, docs):
    """The observer out of open files while a file of a working tree is written: Git cannot be
    started, the trouble is said once, and once the limit is back the waiting file and every
    later one are in the tree."""
    proj = docs / "proj"
    git_init(proj)
    obs = start([docs])
    wait_watches(obs, dirs_in(docs))
    pid = obs.proc.pid
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    subprocess.run(["prlimit", "--pid", str(pid), f"--nofile=3:{hard}"], check=True)
    try:
        touch_new(proj / "first.txt")
        obs.wait_stderr(r"^\[strimlet\] file\.access: cannot start git for now \(.*Too many open files")
    finally:
        subprocess.run(["prlimit", "--pid", str(pid), f"--nofile={soft}:{hard}"], check=True)
    expect(obs, "open", "first.txt", in_project=True, repo_id=repo_id(proj))
    touch_new(proj / "later.txt")
    expect(obs, "open", "later.txt", in_project=True, repo_id=repo_id(proj))
    said = [line for line in obs.stderr_lines if "cannot start git" in line]
    assert len(said) == 1, said


def test_trees_moved_in_within_and_out(start, docs, tmp_path):
    outside = tmp_path / "outside"
    (outside / "x" / "y" / "z").mkdir(parents=True)
    (outside / "x" / "y" / "old.txt").write_text("old")
    obs = start([docs])
    wait_watches(obs, 1)

    os.rename(outside / "x", docs / "x")  # a folder under its new name: no line
    wait_watches(obs, 4)  # taken in: nothing it held is reported
    touch_new(docs / "x" / "y" / "z" / "new.txt")
    expect(obs, "open", "Documents/x/y/z/new.txt")

    # A folder moved gives no line under either name, though the old one is gone: the next
    # line is the file's.
    os.rename(docs / "x", docs / "x2")
    touch_new(docs / "x2" / "y" / "later.txt")
    expect(obs, "open", "Documents/x2/y/later.txt")

    os.rename(docs / "x2", outside / "gone")
    wait_watches(obs, 1)
    touch_new(outside / "gone" / "y" / "unseen.txt")
    sync(obs, docs, "Documents")


def test_root_deleted_and_made_again(start, docs):
    root = docs / "root"
    (root / "sub").mkdir(parents=True)
    obs = start([root])
    wait_watches(obs, 2)
    shutil.rmtree(root)
    # Waiting for the root to come back in the nearest existing folder, Documents, which is
    # already watched for `.git` entries as a folder above the root.
    wait_watches(obs, 0)
    subprocess.run(["sh", "-c", "mkdir -p root/sub && : > root/sub/back.txt"], cwd=docs, check=True)
    expect(obs, "open", "Documents/root/sub/back.txt")
    wait_watches(obs, 2)
    append(root / "sub" / "back.txt")
    expect(obs, "modify", "Documents/root/sub/back.txt")


def shared_temp_dir():
    """A folder an unprivileged user can reach (pytest's own tmp_path is private to root)."""
    d = tempfile.mkdtemp(prefix="strimlet-e2e-")
    os.chmod(d, 0o755)
    return d


def wrap_program(monkeypatch, folder, command):
    """Runs the observer under `command` (it ends with the program's path and "$@")."""
    wrapper = os.path.join(folder, "run-observer")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n" + command + "\n")
    os.chmod(wrapper, 0o755)
    monkeypatch.setattr(harness, "BIN", wrapper)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs to start the observer as another user")
def test_unreadable_subfolder_is_skipped_with_one_message(observer_factory, desktop, monkeypatch):
    base = shared_temp_dir()
    try:
        home, root = os.path.join(base, "home"), os.path.join(base, "root")
        locked = os.path.join(root, "locked")
        os.makedirs(locked)
        os.mkdir(home)
        for path in (home, root, locked):
            os.chown(path, 65534, 65534)
        os.chmod(locked, 0)
        wrap_program(monkeypatch, base,
                     f'exec setpriv --reuid=65534 --regid=65534 --clear-groups "{PROGRAM}" "$@"')
        obs = observer_factory(["--enable-file-access", "--watch-paths", root],
                               env={"DISPLAY": desktop}, home=home)
        line = obs.wait_stderr(r"^\[strimlet\] watch: ")
        assert "locked" in line and "Permission denied" in line
        touch_new(os.path.join(root, "fine.txt"))
        expect(obs, "open", os.path.join(root, "fine.txt"))
        assert len(obs.stderr_lines) == 1
    finally:
        os.chmod(os.path.join(base, "root", "locked"), stat.S_IRWXU)
        shutil.rmtree(base)


def limited_watches(monkeypatch, folder, limit):
    """The observer in its own user namespace, where the watch limit can be lowered safely."""
    wrap_program(monkeypatch, folder,
                 f"exec unshare -Ur sh -c 'echo {limit} > /proc/sys/user/max_inotify_watches && "
                 f"exec \"$0\" \"$@\"' \"{PROGRAM}\" \"$@\"")


def test_running_out_of_watches(start, docs, tmp_path, monkeypatch):
    if subprocess.run(["unshare", "-Ur", "true"], capture_output=True).returncode != 0:
        pytest.skip("user namespaces are not available here")
    for i in range(4):
        (docs / f"d{i}").mkdir()
    # The desktop database would take its share of these few watches: its folders do not exist.
    no_apps = {"XDG_DATA_HOME": str(tmp_path / "no-data"), "XDG_DATA_DIRS": str(tmp_path / "no-dirs")}
    # At start-up the limit is the watcher's failure: nothing is watched.
    limited_watches(monkeypatch, tmp_path, 3)
    failed = start([docs], env=no_apps)
    line = failed.wait_stderr(r"^\[strimlet\] file\.access watcher: ")
    assert "fs.inotify.max_user_watches" in line
    # Later, it is one message, and the folders already watched go on reporting. The limit
    # leaves room for the trees and the folders above the root.
    limited_watches(monkeypatch, tmp_path, 5 + len(folders_above([docs])))
    obs = start([docs], env=no_apps)
    wait_watches(obs, 5)
    (docs / "new1" / "deeper").mkdir(parents=True)
    line = obs.wait_stderr(r"^\[strimlet\] watch: ")
    assert "fs.inotify.max_user_watches" in line
    touch_new(docs / "d2" / "still.txt")
    expect(obs, "open", "Documents/d2/still.txt")
