#!/usr/bin/python3
"""Writes a synthetic capture of a working day, as the observer would write it, for the report
page's benchmark:  report_capture.py LINES > capture.jsonl

From 08:00 UTC on: a focus switch about every 40 seconds among a dozen applications, a cadence
window every 60 seconds, three meetings with heartbeats, and file changes in five repositories
and outside any filling the rest of the lines. Seeded, so every run writes the same capture.
"""
import hashlib
import os
import random
import sys
from datetime import datetime, timedelta, timezone

# The line form is the one the report tests write, so both follow the observer's together.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "report"))
from capture_lines import envelope  # noqa: E402

APPS = [("org.gnome.TextEditor", "editor"), ("code", "editor"), ("debian-xterm", "terminal"),
        ("org.kde.konsole", "terminal"), ("chromium", "browser"), ("firefox-esr", "browser"),
        ("us.zoom.xos", "other"), ("org.xfce.mousepad", "editor"), ("thunar", "other"),
        ("com.tavik.studio", "studio"), ("libreoffice-writer", "other"), (None, "other")]
REPOS = ["3fa1c2d4e5b60718", "0a1b2c3d4e5f6071", "9e8d7c6b5a493827", "1111222233334444",
         "abcdefabcdef0123", ""]


def stamp(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


def line(moment, kind, data, interval, policy):
    return envelope(kind, dict(sorted(data.items())), stamp(moment), interval, policy)


def focus_data(app, started, ended=None):
    bundle, kind = app
    data = {"focus_started_at": stamp(started), "process_name_hash": hashlib.sha256(repr(app).encode()).hexdigest(),
            "workspace_context": kind}
    if bundle:
        data["application_bundle_id"] = bundle
    if ended:
        data["duration_ms"] = int((ended - started).total_seconds() * 1000)
        data["focus_ended_at"] = stamp(ended)
    return data


def main():
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rng = random.Random(26)
    start = datetime(2026, 3, 5, 8, 0, tzinfo=timezone.utc)
    day = timedelta(hours=10)
    events = []  # (moment, line)
    # focus: switches every 10 to 70 seconds across the day
    moment, app = start, rng.choice(APPS)
    while moment < start + day:
        ended = moment + timedelta(seconds=rng.uniform(10, 70))
        nxt = rng.choice([a for a in APPS if a != app])
        events.append((ended, line(ended, "window.focus", focus_data(app, moment, ended), 250,
                                   "realtime")))
        events.append((ended, line(ended, "window.focus", focus_data(nxt, ended), 250,
                                   "realtime")))
        moment, app = ended, nxt
    # cadence: 60-second windows
    window = start
    while window < start + day:
        end = window + timedelta(seconds=60)
        idle = round(rng.uniform(0, 60), 1)
        events.append((end, line(end, "input.cadence", {
            "active_typing_seconds": round((60 - idle) * 0.4, 1), "idle_seconds": idle,
            "keystrokes_per_window": rng.randint(0, 300), "mouse_clicks_per_window": rng.randint(0, 40),
            "mouse_distance_px": rng.randint(0, 20000), "window_end": stamp(end),
            "window_start": stamp(window)}, 60000, "cadence_window")))
        window = end
    # meetings: heartbeats every 300 seconds, then the end
    for hour, minutes in ((9, 30), (13, 45), (16, 20)):
        began = start.replace(hour=hour)
        beat = began
        while True:
            nxt = beat + timedelta(seconds=300)
            last = nxt >= began + timedelta(minutes=minutes)
            at = began + timedelta(minutes=minutes) if last else nxt
            events.append((at, line(at, "meeting.presence", {
                "app_bundle_id": "us.zoom.xos", "app_name": "zoom",
                "audio_active": rng.random() < 0.7,
                "duration_seconds": (at - began).total_seconds(), "is_heartbeat": not last,
                "session_end": stamp(at), "session_start": stamp(began)}, 250, "realtime")))
            if last:
                break
            beat = nxt
    # file changes fill the rest
    remaining = max(0, total - len(events))
    for i in range(remaining):
        at = start + timedelta(seconds=rng.uniform(0, day.total_seconds()))
        repo = rng.choices(REPOS, weights=[40, 20, 10, 5, 3, 22])[0]
        events.append((at, line(at, "file.access", {
            "event_type": rng.choices(["modify", "open", "rename", "delete"], [70, 15, 8, 7])[0],
            "extension": "md", "in_project": bool(repo), "path": f"src/file{i % 500}.md",
            "repo_id": repo, "timestamp": stamp(at)}, 250, "fsevents")))
    events.sort(key=lambda e: e[0])
    out = sys.stdout
    for _, text in events[:total]:
        out.write(text + "\n")


if __name__ == "__main__":
    main()
