"""The published line schema is a contract: it accepts what the observer writes and refuses
lines that break the protocol."""
import copy
import json

import pytest

from harness import check_protocol_line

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
