"""The published line schema is a contract: it accepts what the observer writes and refuses
lines that break the protocol, under python-jsonschema and under ajv's strict mode alike, and a
TypeScript host can switch on payload.kind in the types generated from it."""
import json
import os
import subprocess

import pytest

from harness import SCHEMA_TOOLS, STRICT_SCHEMA, check_protocol_line

FILE_LINE = ('{"envelope_version":"2.0.0","provider":"halvane-sidecar","resource":"device/d1/workspace/w1/capture",'
             '"event_type":"custom","severity":"info","timestamp":"2025-03-05T14:07:09.042Z","payload":{'
             '"consent_revision":"dc-001-v1","consent_tier":2,"data":{"event_type":"modify","extension":"md",'
             '"in_project":true,"path":"docs/notes.md","repo_id":"3fa1c2d4e5b60718","timestamp":"2025-03-05T14:07:09.042Z"},'
             '"device_id":"d1","kind":"file.access","observation_version":"1.0.0",'
             '"sampling":{"interval_ms":250,"policy":"fsevents"},"workspace_id":"w1"}}\n')


def test_a_written_line_passes():
    assert check_protocol_line(FILE_LINE)["payload"]["kind"] == "file.access"


def _mutated(change):
    envelope = json.loads(FILE_LINE)
    change(envelope)
    # Members stay in protocol order, so only the schema can object.
    payload = json.dumps(envelope.pop("payload"), separators=(",", ":"), sort_keys=True)
    return json.dumps(envelope, separators=(",", ":"))[:-1] + ',"payload":' + payload + "}\n"


@pytest.mark.parametrize("change", [
    lambda e: e["payload"]["data"].update(extra=1),
    lambda e: e["payload"].update(kind="window.focus"),
    lambda e: e["payload"].update(session_id=None),
    lambda e: e["payload"]["data"].update(repo_id=""),
    lambda e: e["payload"].update(consent_tier=256),
    lambda e: e["payload"]["data"].pop("extension"),
], ids=["extra member", "kind of another record", "null for absent", "in project without repo",
"tier out of range", "missing member"])
def test_a_broken_line_is_refused(change):
    with pytest.raises(AssertionError, match="published schema"):
        check_protocol_line(_mutated(change))
    assert STRICT_SCHEMA.errors(json.loads(_mutated(change)))


@pytest.mark.parametrize("change", [
    lambda e: e["payload"]["data"].update(extension=5),
    lambda e: e["payload"]["data"].update(event_type="opened"),
    lambda e: e["payload"]["sampling"].update(policy="realtime"),
    lambda e: e["payload"].update(kind="file.acess"),
], ids=["wrong type", "unknown event type", "policy of another kind", "unknown kind"])
def test_one_wrong_member_is_one_error_with_the_discriminator(change):
    # Without it a validator tries every kind and reports each one's complaints.
    errors = STRICT_SCHEMA.errors(json.loads(_mutated(change)))
    assert len(errors) == 1, errors


FOCUS_OPEN = {"focus_started_at": "2025-03-05T14:07:09.042Z", "process_name_hash": "ab" * 32,
              "application_bundle_id": "org.example.Editor", "workspace_context": "editor"}
FOCUS_CLOSE = {**FOCUS_OPEN, "focus_ended_at": "2025-03-05T14:07:10.542Z", "duration_ms": 1500}


def _focus_line(data):
    envelope = json.loads(FILE_LINE)
    envelope["payload"].update(kind="window.focus", data=data,
                               sampling={"interval_ms": 250, "policy": "realtime"})
    return _mutated(lambda e: e["payload"].update(envelope["payload"]))


@pytest.mark.parametrize("data, accepted", [
    (FOCUS_OPEN, True),
    (FOCUS_CLOSE, True),
    ({k: v for k, v in FOCUS_CLOSE.items() if k != "duration_ms"}, False),
    ({k: v for k, v in FOCUS_CLOSE.items() if k != "focus_ended_at"}, False),
], ids=["open", "close", "end without duration", "duration without end"])
def test_focus_open_and_close_lines_are_told_apart(data, accepted):
    line = _focus_line(data)
    assert (not STRICT_SCHEMA.errors(json.loads(line))) == accepted
    if accepted:
        check_protocol_line(line)
    else:
        with pytest.raises(AssertionError, match="published schema"):
            check_protocol_line(line)


def test_a_typescript_host_switching_on_kind_type_checks():
    # The types are generated from the schema afresh and checked with tsc --strict.
    run = subprocess.run(["node", os.path.join(SCHEMA_TOOLS, "check_schema.mjs"), "types"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
