"""The package from this tree, against the library in SCRIBON_LIBRARY; entries
are read back with the tool in SCRIBON_EVENTLOG_TOOL."""
import json
import os
import struct
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _required(name):
    value = os.environ.get(name)
    if not value:
        pytest.exit(f"set {name} (the tests run against the built library and tool)", returncode=2)
    return value


def _text(entry, key):
    """A text field of the tool's JSON; a text that is not valid UTF-16 comes
    with its exact units beside it."""
    units = entry.get(key + "_units")
    if units is None:
        return entry[key]
    return struct.pack("<%dH" % len(units), *units).decode("utf-16-le", "surrogatepass")


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A scratch store for this test; returns a function reading one log's
    entries back as (source, message) pairs."""
    _required("SCRIBON_LIBRARY")
    tool = _required("SCRIBON_EVENTLOG_TOOL")
    monkeypatch.setenv("SCRIBON_EVENTLOG_DIR", str(tmp_path))

    def entries(log):
        if not (tmp_path / "eventlog.db").exists():
            return []
        out = subprocess.run([tool, "--store", str(tmp_path), "--log", log, "--output", "json"],
                             check=True, stdout=subprocess.PIPE, text=True, timeout=60).stdout
        return [(_text(e, "source"), _text(e, "message")) for e in json.loads(out)]

    return entries
