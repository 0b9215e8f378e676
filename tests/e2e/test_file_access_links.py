"""File access and what is no file: symbolic links and folders give no line, whatever they lead
to and whether their name is still there when the change is read; no line ever names a path
outside the watched folders.

Each case prepares a home (a watched Documents holding two working trees; a private key and a
folder outside it), starts an observer, does what a user or a program does, and then reads
every line up to a fresh marker's: the marker's must be the only one. Every working tree's
folder has had a line before, so its Git answer is known and no line can be held back behind a
Git run until after the marker.
"""
import os
import subprocess

import pytest

from test_file_access import (docs, git_init, read_through_marker, repo_id,  # noqa: F401
                              start, touch_new, wait_watches)
from test_file_access_trees import stopped


def run(*argv, cwd):
    subprocess.run(list(argv), cwd=cwd, check=True)


def folders_in(root):
    """The folders the observer watches below and at `root`: links to folders are not."""
    return 1 + sum(1 for top, dirs, _ in os.walk(root) for d in dirs
                   if not os.path.islink(os.path.join(top, d)))


class Home:
    """Documents/proj and Documents/other are working trees, other holding a plan; outside the
    watched folder lie a private key and a folder."""

    def __init__(self, home, docs):
        self.docs = docs
        self.proj = docs / "proj"
        git_init(self.proj)
        (self.proj / "src").mkdir()
        (self.proj / "src" / "main.c").write_text("int main;\n")
        self.other = docs / "other"
        git_init(self.other)
        self.plan = self.other / "secret-plan.md"
        self.plan.write_text("plan\n")
        self.key = home / "private" / ".ssh" / "id_ed25519"
        self.key.parent.mkdir(parents=True)
        self.key.write_text("secret\n")
        self.outside_dir = home / "elsewhere" / "dir"
        self.outside_dir.mkdir(parents=True)
        (docs / "olddir").mkdir()
        (docs / "olddir" / "kept.txt").write_text("kept\n")
        (docs / "x.d").mkdir()

    def watched_by(self, start):
        """An observer watching Documents, every folder taken in and every tree's answer known;
        returns it with the number of lines it wrote so far."""
        obs = start([self.docs])
        wait_watches(obs, folders_in(self.docs))
        for folder, reported in ((self.proj, ""), (self.proj / "src", "src"), (self.other, "")):
            lines = read_through_marker(obs, folder, reported)
        return obs, len(lines)


# (what is done, what exists before the observer starts, what is done while it watches)
CASES = [
    ("touch -h of a link to a private file",
     lambda h: os.symlink(h.key, h.docs / "key-link"),
     lambda h: run("touch", "-h", "key-link", cwd=h.docs)),
    ("touch -h of a link to /etc/passwd made while watching",
     lambda h: None,
     lambda h: (os.symlink("/etc/passwd", h.docs / "pw-link"),
                run("touch", "-h", "pw-link", cwd=h.docs))),
    ("rename of a link into a working tree",
     lambda h: os.symlink(h.plan, h.docs / "plan-link"),
     lambda h: run("mv", "plan-link", "plan-link2", cwd=h.docs)),
    ("cp -a of a link",
     lambda h: os.symlink(h.key, h.docs / "key-link"),
     lambda h: run("cp", "-a", "key-link", "key-copy", cwd=h.docs)),
    ("rm of a link",
     lambda h: os.symlink(h.key, h.docs / "key-link"),
     lambda h: run("rm", "key-link", cwd=h.docs)),
    ("a dangling link made, touched, renamed and removed",
     lambda h: None,
     lambda h: (os.symlink("/nonexistent/plan.md", h.docs / "dangling"),
                run("touch", "-h", "dangling", cwd=h.docs),
                run("mv", "dangling", "dangling2", cwd=h.docs),
                run("rm", "dangling2", cwd=h.docs))),
    ("a link to a folder touched, renamed and removed",
     lambda h: os.symlink(h.outside_dir, h.docs / "dir-link"),
     lambda h: (run("touch", "-h", "dir-link", cwd=h.docs),
                run("mv", "dir-link", "dir-link2", cwd=h.docs),
                run("rm", "dir-link2", cwd=h.docs))),
    ("a link in a working tree to a file in another repository",
     lambda h: os.symlink(h.plan, h.proj / "plan-link"),
     lambda h: (run("touch", "-h", "plan-link", cwd=h.proj),
                run("mv", "plan-link", "plan-link2", cwd=h.proj),
                run("cp", "-a", "plan-link2", "plan-link3", cwd=h.proj))),
    ("mv of a folder inside",
     lambda h: None,
     lambda h: (run("mv", "olddir", "newdir", cwd=h.docs),
                run("mv", "x.d", "y.d", cwd=h.docs))),
    ("a folder of a working tree moved out",
     lambda h: None,
     lambda h: run("mv", "src", str(h.outside_dir / "src"), cwd=h.proj)),
]


@pytest.mark.parametrize("what,before,action", CASES, ids=[c[0] for c in CASES])
def test_links_and_folders_give_no_line(start, home, docs, what, before, action):
    h = Home(home, docs)
    before(h)
    obs, seen = h.watched_by(start)
    action(h)
    lines = read_through_marker(obs, docs, "Documents")
    assert lines[seen:-1] == [], what
    assert obs.stderr_lines == []


def test_links_and_folders_read_after_their_names_are_gone(start, home, docs):
    """Everything happens while the observer stands still: when it reads the changes, the names
    are gone or lead elsewhere, and only what was known when each name was seen can tell."""
    h = Home(home, docs)
    os.symlink(h.key, docs / "key-link")
    os.symlink(h.plan, h.proj / "plan-link")
    obs, seen = h.watched_by(start)
    os.symlink(h.plan, docs / "fresh-link")
    # The link must have been seen while its name was a link: a marker after it has its line
    # only once the watcher read past the link's creation.
    seen = len(read_through_marker(obs, docs, "Documents"))
    with stopped(obs):
        run("touch", "-h", "key-link", "fresh-link", cwd=docs)
        run("mv", "key-link", "key-link2", cwd=docs)
        run("rm", "key-link2", cwd=docs)
        # The name of a link that was renamed away now holds a file: that file is reported.
        run("mv", "fresh-link", "fresh-link2", cwd=docs)
        touch_new(docs / "fresh-link")
        run("touch", "-h", "plan-link", cwd=h.proj)
        run("mv", "plan-link", str(docs / "moved-link"), cwd=h.proj)
        run("mv", "olddir", "newdir", cwd=docs)
        run("mv", "newdir", str(h.outside_dir / "gone"), cwd=docs)
    lines = read_through_marker(obs, docs, "Documents")
    assert [(d["event_type"], d["path"]) for d in lines[seen:-1]] == [
        ("open", "Documents/fresh-link")], lines
    assert obs.stderr_lines == []


def test_a_file_written_through_a_link_is_reported_under_its_own_name(start, home, docs):
    """Writing through a link changes the file it leads to: inside a watched folder, that file
    is reported where it lies; the link itself never is."""
    h = Home(home, docs)
    os.symlink(h.proj / "src" / "main.c", docs / "main-link")
    obs, seen = h.watched_by(start)
    with open(docs / "main-link", "a") as f:
        f.write("int more;\n")
    lines = read_through_marker(obs, docs, "Documents")
    assert [(d["event_type"], d["path"], d["repo_id"]) for d in lines[seen:-1]] == [
        ("modify", "src/main.c", repo_id(h.proj))], lines
