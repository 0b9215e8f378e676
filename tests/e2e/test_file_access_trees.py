"""File access with real Git working trees that come and go: how often Git is asked, answers
that follow `git init` and `rm -rf .git`, a Git that hangs, folders that are no files, the
observer's own output in a watched folder, folders made while events were lost, and a stalled
mount inside a watched tree.

Git runs are counted by a wrapper `git` first on the observer's PATH, which notes the folder it
is asked about and hands over to the real Git (or hangs, for one folder).
"""
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import time

import pytest

import harness
from harness import DEADLINE, wait_until
# The file access helpers and fixtures: a private Documents folder watched by the observer.
from test_file_access import (append, docs, expect, folders_above, git_init,  # noqa: F401
                              inotify_watches, next_data, read_through_marker, repo_id, start,
                              touch_new, wait_watches, write_git_wrapper)

REAL_GIT = shutil.which("git")
HERE = os.path.dirname(os.path.abspath(__file__))


def counting_git(tmp_path, hang_in=None):
    """A `git` that notes each folder it is asked about (`-C DIR`) and hangs for `hang_in`."""
    runs = tmp_path / "git-runs"
    runs.touch()
    hang = f'[ "$2" = "{hang_in}" ] && exec sleep 3600\n' if hang_in else ""
    env = write_git_wrapper(tmp_path / "bin", f'echo "$2" >> "{runs}"\n{hang}exec "{REAL_GIT}" "$@"\n')
    return env, runs


def git_runs(runs):
    return runs.read_text().splitlines()


def expect_about(obs, event_type, path, timeout=DEADLINE, **members):
    """The next line about `path`; lines about other files (Git's own, as `git init` writes
    them) are passed over."""
    data = obs.next_event("file.access", timeout=timeout,
                          where=lambda e: e["payload"]["data"]["path"] == path)["payload"]["data"]
    assert data["event_type"] == event_type, data
    for name, value in members.items():
        assert data[name] == value, (name, data)
    return data


def stopped(obs):
    """Stops the observer (every thread) until the block ends: what happens meanwhile is read
    afterwards, all at once."""
    class Stop:
        def __enter__(self):
            obs.proc.send_signal(signal.SIGSTOP)
            wait_until(lambda: harness.all_threads_stopped(obs.proc.pid), what="the observer to stop")

        def __exit__(self, *exc):
            obs.proc.send_signal(signal.SIGCONT)
    return Stop()


def unpack(folder, layout, scratch):
    """Unpacks a tar archive of `layout` ({folder: count}), made in `scratch`, into `folder`:
    the files first, then, as `tar -x` always does, the folders' times restored."""
    source = scratch / f"{folder.name}-source"
    for sub, count in layout.items():
        (source / sub).mkdir(parents=True)
        for i in range(count):
            (source / sub / f"f{i}.txt").write_text(str(i))
    archive = scratch / f"{folder.name}.tar"
    with tarfile.open(archive, "w") as tar:
        for sub in layout:
            tar.add(source / sub, arcname=sub)
    subprocess.run(["tar", "-xf", str(archive), "-C", str(folder)], check=True)
    shutil.rmtree(source)
    archive.unlink()


def lines_about(lines, fragment):
    return [d for d in lines if fragment in d["path"]]


def test_git_is_asked_once_per_folder_and_never_outside_a_tree(start, docs, tmp_path):
    proj, plain = docs / "proj", docs / "plain"
    git_init(proj)
    plain.mkdir()
    env, runs = counting_git(tmp_path)
    obs = start([docs], env=env)
    wait_watches(obs, len(list(os.walk(docs))))
    layout = {f"d{i}": 10 for i in range(3)}
    unpack(proj, layout, tmp_path)
    unpack(plain, layout, tmp_path)
    # A line waiting for its folder's Git answer may come after later lines of other folders
    # (the marker's among them): every file's line first, then the marker's.
    expected = {f"d{i}/f{j}.txt" for i in range(3) for j in range(10)}
    seen = set()
    while not expected <= seen:
        seen.add(next_data(obs)["path"])
    lines = read_through_marker(obs, docs, "Documents")
    in_tree = {d["path"] for d in lines if d["in_project"] and d["repo_id"] == repo_id(proj)}
    assert in_tree == {f"d{i}/f{j}.txt" for i in range(3) for j in range(10)}, lines
    assert len({d["path"] for d in lines if d["path"].startswith("Documents/plain/d")}) == 30
    # One run for each folder of the tree, none for the plain folders or the marker's.
    assert sorted(git_runs(runs)) == [str(proj / f"d{i}") for i in range(3)]


def test_answers_follow_git_init_and_the_removal_of_git(start, docs, tmp_path):
    plan = docs / "plan"
    plan.mkdir()
    old = plan / "old.txt"
    touch_new(old)
    obs = start([docs])
    wait_watches(obs, 2)
    append(old)
    expect(obs, "modify", "Documents/plan/old.txt", in_project=False)

    subprocess.run(["git", "init", "-q", str(plan)], check=True)
    touch_new(plan / "new.txt")
    expect_about(obs, "open", "new.txt", in_project=True, repo_id=repo_id(plan))
    append(old)
    expect_about(obs, "modify", "old.txt", in_project=True, repo_id=repo_id(plan))

    shutil.rmtree(plan / ".git")
    append(plan / "new.txt")
    expect_about(obs, "modify", "Documents/plan/new.txt", in_project=False, repo_id="")
    append(old)
    expect_about(obs, "modify", "Documents/plan/old.txt", in_project=False, repo_id="")


def test_a_working_tree_made_above_the_root(start, docs):
    root = docs / "notes"
    root.mkdir()
    note = root / "a.txt"
    touch_new(note)
    obs = start([root])
    wait_watches(obs, 1)
    append(note)
    expect(obs, "modify", "Documents/notes/a.txt", in_project=False)
    # Documents is no part of the watched tree; it is watched for `.git` entries only.
    subprocess.run(["git", "init", "-q", str(docs)], check=True)
    append(note)
    expect(obs, "modify", "notes/a.txt", in_project=True, repo_id=repo_id(docs))
    shutil.rmtree(docs / ".git")
    append(note)
    expect(obs, "modify", "Documents/notes/a.txt", in_project=False)


def test_a_git_that_hangs_for_one_folder_holds_back_only_that_folder(start, docs, tmp_path):
    proj = docs / "proj"
    git_init(proj)
    (proj / "stuck").mkdir()
    (proj / "fine").mkdir()
    known = proj / "known.txt"
    touch_new(known)
    env, runs = counting_git(tmp_path, hang_in=proj / "stuck")
    obs = start([docs], env=env)
    wait_watches(obs, len(list(os.walk(docs))))
    append(known)
    expect(obs, "modify", "known.txt", in_project=True)
    for i in range(3):
        touch_new(proj / "stuck" / f"s{i}.txt")
    append(proj / "stuck" / "s0.txt")
    time.sleep(0.5)  # the stuck folder's Git is hanging by now
    started = time.monotonic()
    append(known)
    touch_new(proj / "fine" / "ok.txt")
    # Neither waits for the hung Git: a file already answered and one in another folder come
    # out long before the stuck folder's deadline (10 s).
    first = [next_data(obs), next_data(obs)]
    waited = time.monotonic() - started
    assert sorted((d["event_type"], d["path"], d["in_project"]) for d in first) == [
        ("modify", "known.txt", True), ("open", "fine/ok.txt", True)], first
    assert waited < 5, f"{waited:.1f} s"
    # After one deadline the folder counts as in no tree, for all three of its files, and the
    # lines held back keep each file's order.
    held = [next_data(obs, timeout=DEADLINE + 15) for _ in range(4)]
    assert [(d["event_type"], d["path"]) for d in held if d["path"].endswith("s0.txt")] == [
        ("open", "Documents/proj/stuck/s0.txt"), ("modify", "Documents/proj/stuck/s0.txt")], held
    assert {d["path"] for d in held} == {f"Documents/proj/stuck/s{i}.txt" for i in range(3)}, held
    assert not any(d["in_project"] for d in held), held
    assert git_runs(runs).count(str(proj / "stuck")) == 1, git_runs(runs)
    append(proj / "stuck" / "s0.txt")
    expect(obs, "modify", "Documents/proj/stuck/s0.txt", in_project=False)
    assert git_runs(runs).count(str(proj / "stuck")) == 1, git_runs(runs)
    print(f"known lines after {waited:.2f} s; held lines after {time.monotonic() - started:.1f} s")


def test_times_and_modes_of_folders_give_no_line(start, docs):
    for name in ("sub", "moved", "gone"):
        (docs / name).mkdir()
    obs = start([docs])
    wait_watches(obs, 4)
    subprocess.run(["touch", "-m", str(docs / "sub")], check=True)
    os.chmod(docs / "sub", 0o700)
    subprocess.run(["touch", "-m", str(docs)], check=True)
    # Read only once the folders are gone or moved: no look at the path can tell a folder then.
    with stopped(obs):
        subprocess.run(["touch", "-m", "-d", "2001-02-03", str(docs / "moved"), str(docs / "gone")],
                       check=True)
        os.rename(docs / "moved", docs / "moved-away")
        os.rmdir(docs / "gone")
    lines = read_through_marker(obs, docs, "Documents")
    # Nor does the old name of the moved folder: the kernel's event says it was a folder.
    assert lines[:-1] == [], lines


def test_output_and_errors_written_into_a_watched_folder_are_not_reported(docs, home, desktop):
    out_path, err_path = docs / "lines.jsonl", docs / "errors.txt"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen([harness.BIN, "--enable-file-access", "--watch-paths", str(docs)],
                                stdin=subprocess.PIPE, stdout=out, stderr=err,
                                env={"HOME": str(home), "DISPLAY": desktop, "PATH": os.environ["PATH"]})
    try:
        watches = 1 + len(folders_above([docs]))
        wait_until(lambda: inotify_watches(proc.pid) == watches, what=f"{watches} inotify watches")

        def paths():
            return [harness.check_protocol_line(l + "\n")["payload"]["data"]["path"]
                    for l in out_path.read_text().splitlines()]
        touch_new(docs / "real.txt")
        wait_until(lambda: "Documents/real.txt" in paths(), what="the line of real.txt")
        touch_new(docs / "last.txt")
        wait_until(lambda: "Documents/last.txt" in paths(), what="the line of last.txt")
        # Each line written into lines.jsonl was a change to a watched file: none came back.
        assert paths() == ["Documents/real.txt", "Documents/last.txt"]
    finally:
        proc.kill()
        proc.wait()


def test_a_folder_made_while_events_were_lost_is_watched_afterwards(start, docs):
    queued = harness.inotify_queue_limit_or_skip()
    obs = start([docs])
    wait_watches(obs, 1)
    a, b = docs / "a.txt", docs / "b.txt"
    touch_new(a)
    touch_new(b)
    obs.next_event("file.access", where=lambda e: e["payload"]["data"]["path"] == "Documents/b.txt")

    def made_while_full():
        # Its creation finds the queue full and is lost.
        (docs / "during" / "deeper").mkdir(parents=True)
        touch_new(docs / "during" / "held.txt")

    harness.overflow_inotify_queue_while_stopped(obs, a, b, queued, during=made_while_full)
    line = obs.wait_stderr(r"^\[strimlet\] watch: events were lost")
    touch_new(docs / "during" / "deeper" / "later.txt")
    obs.next_event("file.access", timeout=4 * DEADLINE,
                   where=lambda e: e["payload"]["data"]["path"] == "Documents/during/deeper/later.txt")
    # The walk after the overflow reports nothing of what it found, and says nothing more.
    paths = [e["payload"]["data"]["path"] for e in obs.events if e["payload"]["kind"] == "file.access"]
    assert "Documents/during/held.txt" not in paths
    assert [l for l in obs.stderr_lines if l.startswith("[strimlet] ")] == [line]


def test_a_working_tree_whose_name_ends_in_blanks(start, docs):
    git_init(docs / "proj")
    padded = docs / "proj "
    git_init(padded)
    obs = start([docs])
    wait_watches(obs, len(list(os.walk(docs))))
    touch_new(padded / "b.txt")
    data = expect(obs, "open", "b.txt", in_project=True, repo_id=repo_id(padded))
    assert data["repo_id"] != repo_id(docs / "proj")


def test_the_hosts_git_variables_do_not_reach_our_git(start, docs):
    proj = docs / "proj"
    git_init(proj)
    obs = start([docs], env={"GIT_DIR": str(proj / ".git"), "GIT_WORK_TREE": str(proj)})
    wait_watches(obs, len(list(os.walk(docs))))
    touch_new(docs / "loose.txt")
    expect(obs, "open", "Documents/loose.txt", in_project=False, repo_id="")
    touch_new(proj / "inside.txt")
    expect(obs, "open", "inside.txt", in_project=True, repo_id=repo_id(proj))


def fuse_available():
    return os.geteuid() == 0 and os.path.exists("/dev/fuse")


@pytest.mark.skipif(not fuse_available(), reason="needs root and /dev/fuse to mount a stalled FUSE file system")
def test_a_stalled_mount_moved_into_the_tree_costs_one_bound(start, docs, tmp_path):
    holder = tmp_path / "holder"
    mount = holder / "mnt"
    mount.mkdir(parents=True)
    (holder / "kept.txt").write_text("x")
    server = subprocess.Popen([sys.executable, os.path.join(HERE, "stalled_fuse.py"), str(mount)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if server.stdout.readline().strip() != "mounted":
            pytest.skip(f"cannot mount FUSE here: {server.stderr.read().strip()}")
        obs = start([docs])
        wait_watches(obs, 1)
        # A folder holding the stalled mount arrives; its listing never returns.
        os.rename(holder, docs / "holder")
        line = obs.wait_stderr(r"^\[strimlet\] watch: cannot watch .*holder/mnt: listing it did not finish")
        assert "FUSE" in line
        touch_new(docs / "fine.txt")
        expect(obs, "open", "Documents/fine.txt")
        touch_new(docs / "holder" / "next.txt")
        expect(obs, "open", "Documents/holder/next.txt")
        assert len([l for l in obs.stderr_lines if l.startswith("[strimlet] ")]) == 1
    finally:
        target = docs / "holder" / "mnt" if (docs / "holder").exists() else mount
        subprocess.run(["umount", "-l", str(target)], check=False)
        server.kill()
        server.wait()
