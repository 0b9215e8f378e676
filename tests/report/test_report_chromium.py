"""The report page of a known capture as a real browser shows it: headless Chromium loads the
page, and the document it built is checked for the titles, the lanes, bands and bars the
capture calls for, and the summary rows; a screenshot is taken of the same page."""
import os
import shutil
import subprocess
import sys
import tempfile
from collections import Counter
from html.parser import HTMLParser

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from capture_lines import known_capture  # noqa: E402

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync"]


def chromium(*args):
    """Runs headless Chromium with a profile of its own, thrown away after."""
    if shutil.which("chromium") is None:
        pytest.fail("chromium is missing; install the test packages (scripts/install_deps.sh)")
    profile = tempfile.mkdtemp(prefix="strimlet-chromium-")
    try:
        return subprocess.run(["chromium", *CHROMIUM_FLAGS, f"--user-data-dir={profile}", *args],
                              capture_output=True, text=True, timeout=300)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


class Shown(HTMLParser):
    """What the loaded document holds: headings, the drawn elements in each SVG group with an
    id, and the rows of each table."""

    def __init__(self):
        super().__init__()
        self.headings = []
        self.drawn = Counter()   # group id -> paths drawn inside it
        self.rows = Counter()    # table id -> body rows
        self._groups = []
        self._heading = None
        self._table = None
        self._in_body = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "g":
            self._groups.append(attrs.get("id"))
        elif tag == "path" and self._groups and self._groups[-1]:
            self.drawn[self._groups[-1]] += 1
        elif tag in ("h1", "h2", "h3"):
            self._heading = ""
        elif tag == "table":
            self._table = attrs.get("id")
        elif tag == "tbody":
            self._in_body = True
        elif tag == "tr" and self._in_body:
            self.rows[self._table] += 1

    def handle_endtag(self, tag):
        if tag == "g" and self._groups:
            self._groups.pop()
        elif tag in ("h1", "h2", "h3") and self._heading is not None:
            self.headings.append(self._heading.strip())
            self._heading = None
        elif tag == "tbody":
            self._in_body = False

    def handle_data(self, data):
        if self._heading is not None:
            self._heading += data


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    folder = tmp_path_factory.mktemp("report")
    capture = folder / "known.jsonl"
    capture.write_text("".join(line + "\n" for line in known_capture()))
    made = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "scripts", "report.py"),
                           str(capture), "--title", "A known capture"],
                          capture_output=True, text=True, timeout=300)
    assert made.returncode == 0, made.stderr
    return folder / "known.html"


@pytest.fixture(scope="module")
def shown(page):
    loaded = chromium("--dump-dom", page.as_uri())
    assert loaded.returncode == 0, loaded.stderr
    assert "</html>" in loaded.stdout, loaded.stderr
    parser = Shown()
    parser.feed(loaded.stdout)
    return parser


def test_the_page_shows_its_title_and_every_section(shown):
    assert shown.headings == ["A known capture", "Focus sessions and meetings", "Input cadence",
                              "File activity", "Summary", "Time per application and workspace",
                              "Changes per repository", "Meetings"]


def test_the_timeline_has_a_lane_per_application_and_a_bar_per_focus_session(shown):
    lanes = {gid: n for gid, n in shown.drawn.items() if gid.startswith("focus-lane-")}
    # By time in front: chromium 14 min, the editor 7, the terminal 3 + 2 (still open).
    assert lanes == {"focus-lane-0": 1, "focus-lane-1": 2, "focus-lane-2": 2}


def test_each_meeting_is_a_band_with_a_stretch_per_report(shown):
    bands = {gid: n for gid, n in shown.drawn.items() if gid.startswith("meeting-band-")}
    assert bands == {"meeting-band-0": 3, "meeting-band-1": 1}


def test_input_cadence_has_a_bar_per_window_for_keys_clicks_and_idle_time(shown):
    assert [shown.drawn[f"cadence-{s}"] for s in ("keys", "clicks", "idle")] == [5, 5, 5]


def test_file_activity_is_drawn_per_repository(shown):
    series = {gid: n for gid, n in shown.drawn.items() if gid.startswith("files-")}
    # Per minute: three changes in one repository over three minutes, two in the other, one
    # outside any.
    assert series == {"files-0": 3, "files-1": 2, "files-2": 1}


def test_the_summary_has_a_row_per_application_repository_and_meeting(shown):
    assert shown.rows == {"time-per-application": 3, "changes-per-repository": 3, "meetings": 2}


def test_a_screenshot_of_the_page_is_taken(page, tmp_path):
    picture = tmp_path / "report.png"
    taken = chromium("--window-size=1280,2200", f"--screenshot={picture}", page.as_uri())
    assert taken.returncode == 0, taken.stderr
    header = picture.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    assert (int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")) == \
        (1280, 2200)
    keep = os.environ.get("STRIMLET_REPORT_SCREENSHOT")
    if keep:
        shutil.copy(picture, keep)
