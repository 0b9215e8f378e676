"""Reading captures into the report: sessions, meetings and what a malformed line does."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, HERE)
import report  # noqa: E402
from capture_lines import at, cadence, envelope, file_change, focus, known_capture, meeting  # noqa: E402,E501

REPORT = os.path.join(ROOT, "scripts", "report.py")
GOOD = file_change("3fa1c2d4e5b60718", at(1))


def read(lines):
    warnings = []
    return report.read_capture(lines, warnings.append), warnings


def run_report(tmp_path, lines):
    capture = tmp_path / "capture.jsonl"
    capture.write_text("".join(line + "\n" for line in lines))
    page = tmp_path / "page.html"
    done = subprocess.run(["/usr/bin/python3", REPORT, str(capture), "-o", str(page)],
                          capture_output=True, text=True, timeout=300)
    return done, page


@pytest.mark.parametrize("line, reason", [
    ('{"payload": {"kind": "file.access"', "not JSON"),
    ("[1, 2]", "not a JSON object"),
    ('{"timestamp": "2025-03-05T14:00:00.000Z"}', "no payload object"),
    (envelope("file.access", {}, at(1)).replace('"kind":"file.access",', ""),
     "payload.kind is missing"),
    (envelope("file.access", {}, at(1)).replace('"data":{},', ""), "payload.data is missing"),
    (envelope("file.access", {}, "yesterday"), "timestamp is not a timestamp"),
    (GOOD.replace(f'"timestamp":"{at(1)}"}}', '"timestamp":"14:00"}'),
     "data.timestamp is not a timestamp"),
    (file_change("3fa1c2d4e5b60718", at(1), event_type="chmod"), "data.event_type 'chmod'"),
    (cadence(at(0), at(1), "84", 6, 30.0), "data.keystrokes_per_window has the wrong type"),
    (cadence(at(0), at(1), True, 6, 30.0), "data.keystrokes_per_window has the wrong type"),
    (focus("x", "kitchen", at(0), at(1)), "data.workspace_context 'kitchen' is unknown"),
    (meeting(at(0), at(1), "yes", False), "data.audio_active has the wrong type"),
    (envelope("meeting.presence", {"app_bundle_id": "us.zoom.xos"}, at(1)),
     "data.session_start is missing"),
])
def test_a_malformed_line_is_skipped_counted_and_named(line, reason):
    capture, warnings = read([GOOD, line, GOOD])
    assert capture.malformed == 1
    assert capture.kinds["file.access"] == 2
    assert len(warnings) == 1 and warnings[0].startswith("line 2: ") and reason in warnings[0], \
        warnings


def test_pong_replies_blank_lines_and_unknown_kinds_are_not_faults():
    capture, warnings = read(["pong", "", GOOD, envelope("screen.time", {}, at(2))])
    assert (capture.malformed, warnings, capture.lines) == (0, [], 2)
    assert capture.other_kinds == {"screen.time": 1}


def test_a_null_written_for_a_non_finite_number_reads_as_no_value():
    capture, _ = read([cadence(at(0), at(1), 5, 1, 30.0).replace('"idle_seconds":30.0',
                                                                   '"idle_seconds":null')])
    assert capture.malformed == 0 and capture.cadence[0].idle_seconds == 0.0


def test_focus_sessions_pair_open_and_close_lines():
    capture, _ = read(known_capture())
    sessions = [(s.app, s.workspace, s.start.minute, s.end.minute, s.ended)
                for s in capture.focus]
    # The open line of debian-xterm at 14:03 has its close; the one at 14:24 has none and
    # lasts to the capture's last line (14:26).
    assert sessions == [("org.gnome.TextEditor", "editor", 0, 3, True),
                        ("debian-xterm", "terminal", 3, 6, True),
                        ("chromium", "browser", 6, 20, True),
                        ("org.gnome.TextEditor", "editor", 20, 24, True),
                        ("debian-xterm", "terminal", 24, 26, False)]


def test_an_application_without_a_bundle_id_is_named_by_its_hash():
    capture, _ = read([focus(None, "other", at(0), at(1))])
    assert capture.focus[0].app == "process abababab"


def test_meeting_reports_make_one_session_each_with_the_mic_state_per_report():
    capture, _ = read(known_capture() + [meeting(at(30), at(35), True, True, app="a", name="A")])
    summary = [(m.app_name, m.start.minute, m.end.minute,
                [(end.minute, audio) for end, audio in m.reports], m.ended)
               for m in capture.meetings]
    assert summary == [("zoom", 6, 19, [(11, True), (16, False), (19, True)], True),
                       ("Slack", 21, 23, [(23, False)], True),
                       ("A", 30, 35, [(35, True)], False)]


def test_the_command_names_malformed_lines_on_stderr_and_on_the_page(tmp_path):
    done, page = run_report(tmp_path, [GOOD, "{not json", GOOD, "[]"])
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(page)
    assert "[strimlet] report: line 2: not JSON" in done.stderr
    assert "[strimlet] report: line 4: not a JSON object; skipped" in done.stderr
    assert "[strimlet] report: 2 malformed line(s) of 4 skipped" in done.stderr
    assert "2 malformed lines skipped" in page.read_text()


def test_many_malformed_lines_are_named_up_to_a_limit_and_all_counted(tmp_path):
    done, _ = run_report(tmp_path, [GOOD] + ["garbage"] * 25)
    named = [l for l in done.stderr.splitlines() if l.startswith("[strimlet] report: line ")]
    assert len(named) == report.MAX_NAMED_FAULTS
    assert "25 malformed line(s) of 26 skipped (15 not named above)" in done.stderr


def test_an_empty_capture_makes_a_page_that_says_so(tmp_path):
    done, page = run_report(tmp_path, [])
    assert done.returncode == 0, done.stderr
    text = page.read_text()
    assert "holds no observations" in text and "<svg" not in text


@pytest.mark.parametrize("lines, drawn, absent", [
    ([GOOD, file_change("", at(3))], ['id="files-0"'], ["No window.focus", "No input.cadence"]),
    ([cadence(at(0), at(1), 3, 1, 20.0)], ['id="cadence-keys"'],
     ["No window.focus", "No file.access"]),
    ([focus("a", "editor", at(0), at(1))], ['id="focus-lane-0"'],
     ["No input.cadence", "No file.access"]),
    ([meeting(at(0), at(1), True, False)], ['id="meeting-band-0"'],
     ["No input.cadence", "No file.access"]),
])
def test_a_capture_of_one_kind_draws_that_kind_and_says_what_is_missing(tmp_path, lines, drawn,
                                                                       absent):
    done, page = run_report(tmp_path, lines)
    assert done.returncode == 0, done.stderr
    text = page.read_text()
    for piece in drawn + absent:
        assert piece in text, piece


def test_an_unreadable_capture_is_an_error_that_names_it(tmp_path):
    done = subprocess.run(["/usr/bin/python3", REPORT, str(tmp_path / "missing.jsonl")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert "[strimlet] report: cannot read" in done.stderr and "missing.jsonl" in done.stderr
