"""Observation lines for the report tests, in the form the observer writes them."""
import json

DEVICE = "dev_5d0c2f9e8a7b4c1d9e3f2a6b7c8d9e0f"


def envelope(kind, data, timestamp, interval=250, policy="realtime"):
    payload = {"consent_revision": "dc-001-v1", "consent_tier": 2, "data": data,
               "device_id": DEVICE, "kind": kind, "observation_version": "1.0.0",
               "sampling": {"interval_ms": interval, "policy": policy},
               "workspace_id": "pilot-local"}
    return json.dumps({"envelope_version": "2.0.0", "provider": "halvane-sidecar",
                       "resource": f"device/{DEVICE}/workspace/pilot-local/capture",
                       "event_type": "custom", "severity": "info", "timestamp": timestamp,
                       "payload": payload}, separators=(",", ":"))


def at(minute, second=0):
    return f"2025-03-05T14:{minute:02d}:{second:02d}.000Z"


def focus(app, context, start, end=None):
    """A close line (with end) or an open line (without)."""
    data = {"focus_started_at": start, "process_name_hash": "ab" * 32,
            "workspace_context": context}
    if app:
        data["application_bundle_id"] = app
    if end:
        data["focus_ended_at"] = end
        data["duration_ms"] = 1000
    return envelope("window.focus", data, end or start)


def file_change(repo, time, event_type="modify", path="docs/notes.md"):
    return envelope("file.access", {"event_type": event_type, "extension": "md",
                                    "in_project": bool(repo), "path": path, "repo_id": repo,
                                    "timestamp": time}, time, policy="fsevents")


def cadence(start, end, keys, clicks, idle):
    return envelope("input.cadence", {
        "active_typing_seconds": 1.5, "idle_seconds": idle, "keystrokes_per_window": keys,
        "mouse_clicks_per_window": clicks, "mouse_distance_px": 10, "window_end": end,
        "window_start": start}, end, interval=60000, policy="cadence_window")


def meeting(start, end, audio, heartbeat, app="us.zoom.xos", name="zoom"):
    return envelope("meeting.presence", {
        "app_bundle_id": app, "app_name": name, "audio_active": audio,
        "duration_seconds": 1.0, "is_heartbeat": heartbeat, "session_end": end,
        "session_start": start}, end)


def known_capture():
    """Three applications in five focus sessions (the last still open), two meetings (the first
    with two heartbeats before its end), five cadence windows, and six file changes: three in
    one repository, two in another, one outside any."""
    return [
        focus("org.gnome.TextEditor", "editor", at(0), at(3)),
        focus("debian-xterm", "terminal", at(3)),
        focus("debian-xterm", "terminal", at(3), at(6)),
        focus("chromium", "browser", at(6), at(20)),
        focus("org.gnome.TextEditor", "editor", at(20), at(24)),
        focus("debian-xterm", "terminal", at(24)),
        meeting(at(6), at(11), True, True),
        meeting(at(6), at(16), False, True),
        meeting(at(6), at(19), True, False),
        meeting(at(21), at(23), False, False, app="com.slack.Slack", name="Slack"),
        *[cadence(at(m), at(m + 1), 10 * (m + 1), m, 30.0) for m in range(0, 5)],
        file_change("3fa1c2d4e5b60718", at(1)),
        file_change("3fa1c2d4e5b60718", at(2), "open", "src/a.cpp"),
        file_change("3fa1c2d4e5b60718", at(12), "delete", "src/a.cpp"),
        file_change("0a1b2c3d4e5f6071", at(13), "rename", "b.md"),
        file_change("0a1b2c3d4e5f6071", at(25)),
        file_change("", at(26), "modify", "Desktop/todo.txt"),
        "pong",
    ]
