"""Checks shared by the per-desktop tests of program names: focus moves through a table of real
programs, and each one's opening window.focus line must carry its desktop entry's id, the
workspace kind its categories give, and the hash of its window's process name.

A program of the table has `label`, `bundle_id`, `kind`, `exe` (its window's process) and
`focus()`, which returns once the desktop has it in front.
"""
import hashlib
import hmac
import subprocess
import time

from harness import DEADLINE, wait_until


def name_hash(home, process_name):
    secret = (home / ".tavik" / "strimlet-hmac-secret").read_bytes()
    return hmac.new(secret, process_name.encode(), hashlib.sha256).hexdigest()


def wait_for_bus_name(address, name, timeout):
    """Waits until `name` has an owner on the bus at `address`: gnome-terminal finds its server
    only by the name, and the test buses start no services."""
    def owned():
        run = subprocess.run(["gdbus", "call", "--address", address, "--dest",
                              "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                              "--method", "org.freedesktop.DBus.NameHasOwner", name],
                             capture_output=True, text=True, timeout=DEADLINE)
        return run.returncode == 0 and "true" in run.stdout

    wait_until(owned, timeout=timeout, what=f"{name} on the session bus")


def first_switch(obs, programs, quiet_for):
    """Moves focus until the observer reports a change: its first tick may come before or after
    any one move. Returns the program in front and the opening line's data."""
    deadline = time.monotonic() + 4 * DEADLINE
    turn = 0
    while time.monotonic() < deadline:
        target = programs[turn % len(programs)]
        target.focus()
        try:
            obs.next_event("window.focus", timeout=quiet_for)
        except AssertionError as quiet:
            if "line within" not in str(quiet):
                raise  # a line that breaks the protocol, not a missed switch
            turn += 1
            continue
        return target, obs.next_event("window.focus")["payload"]["data"]
    raise AssertionError(f"the observer reported no focus change; stderr: {obs.stderr_lines}")


def check_every_program(obs, home, programs, quiet_for=DEADLINE / 6):
    """Brings each program to the front once and checks its opening line; every wrong cell is
    named together, so one wrong program does not hide another."""
    front, opening = first_switch(obs, programs, quiet_for)
    seen = {front.label: opening}
    at = programs.index(front)
    for program in programs[at + 1:] + programs[:at]:
        program.focus()
        closing = obs.next_event("window.focus")["payload"]["data"]
        assert "focus_ended_at" in closing, closing
        seen[program.label] = obs.next_event("window.focus")["payload"]["data"]
    wrong = []
    for program in programs:
        data = seen[program.label]
        got = (data["application_bundle_id"], data["workspace_context"])
        want = (program.bundle_id, program.kind)
        if got != want:
            wrong.append(f"{program.label}: {got}, expected {want}")
        if data["process_name_hash"] != name_hash(home, program.exe):
            wrong.append(f"{program.label}: not the hash of its process {program.exe}")
    assert not wrong, "\n".join(wrong) + f"\nstderr: {obs.stderr_lines}"
