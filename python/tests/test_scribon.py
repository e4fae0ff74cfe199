"""scribon over the real library in scratch stores."""
import ctypes
import logging
import os
import re
import shutil
import subprocess
import sys
import threading

import pytest

import scribon

LOG = "Scribon Python"


@pytest.mark.parametrize("message", [
    "<Event><Data>caf\u00e9 &amp; \U0001F600</Data></Event>",
    "first line\r\nsecond line\ttab",
    "\ud800 lone high surrogate",
    "",
    "x" * scribon.MAX_MESSAGE_UNITS,
    "\U0001F600" * (scribon.MAX_MESSAGE_UNITS // 2),
], ids=["markup", "line-breaks", "lone-surrogate", "empty", "longest", "longest-astral"])
def test_messages_are_stored_exactly(store, message):
    scribon.log_information("Python \u00c9crivain", message, LOG)
    assert store(LOG) == [("Python \u00c9crivain", message)]


def test_the_default_log_is_application(store):
    scribon.log_information("Python Default", "m")
    assert store("Application") == [("Python Default", "m")]


@pytest.mark.parametrize("source, message, log, code, name", [
    ("", "m", LOG, 87, "ERROR_INVALID_PARAMETER"),
    ("Python Caller", "x" * (scribon.MAX_MESSAGE_UNITS + 1), LOG, 87, "ERROR_INVALID_PARAMETER"),
    ("Python Caller", "m", "Bad*Log", 123, "ERROR_INVALID_NAME"),
    ("Back\\slash", "m", LOG, 123, "ERROR_INVALID_NAME"),
    ("Python Registered", "m", "Other Python Log", 183, "ERROR_ALREADY_EXISTS"),
], ids=["empty-source", "message-too-long", "bad-log-name", "bad-source-name", "source-of-another-log"])
def test_refusals_raise_event_log_error_and_store_nothing(store, source, message, log, code, name):
    scribon.log_information("Python Registered", "first", LOG)
    with pytest.raises(scribon.EventLogError) as caught:
        scribon.log_information(source, message, log)
    assert (caught.value.code, caught.value.name) == (code, name)
    assert str(code) in str(caught.value) and name in str(caught.value)
    assert store(LOG) == [("Python Registered", "first")]


@pytest.mark.parametrize("arguments, error", [
    (("Python\0Caller", "m", LOG), ValueError),
    (("Python Caller", "before\0after", LOG), ValueError),
    (("Python Caller", "m", "Log\0"), ValueError),
    ((b"Python Caller", "m", LOG), TypeError),
    (("Python Caller", None, LOG), TypeError),
])
def test_texts_the_library_cannot_take_whole_are_refused_before_the_call(store, arguments, error):
    with pytest.raises(error):
        scribon.log_information(*arguments)
    assert store(LOG) == []


def test_wide_character_pointers_would_keep_one_character_on_linux(store):
    """Why the module passes UTF-16 buffers: c_wchar_p is UTF-32 on Linux,
    which the library reads as texts of one character."""
    if sys.platform == "win32":
        pytest.skip("wchar_t is 16 bits wide on Windows")
    library = ctypes.CDLL(os.environ["SCRIBON_LIBRARY"])
    library.LogInformation.argtypes = [ctypes.c_int32] * 3 + [ctypes.c_wchar_p] * 3
    assert library.LogInformation(0, 0, 0, "Wide Source", "wide message", LOG) == 0
    assert store("S") == [("W", "w")]
    scribon.log_information("Wide Source", "wide message", LOG)
    assert store(LOG) == [("Wide Source", "wide message")]


def test_threads_log_at_once_from_the_first_call(store):
    errors = []

    def worker(n):
        try:
            for i in range(25):
                scribon.log_information("Python Threads", f"{n}-{i}", LOG)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert errors == []
    assert sorted(m for _, m in store(LOG)) == sorted(f"{n}-{i}" for n in range(8) for i in range(25))


def test_logging_handler_writes_formatted_records(store):
    logger = logging.getLogger("scribon-test-handler")
    logger.propagate = False
    handler = scribon.EventLogHandler("Python Logging", LOG)
    handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
    logger.addHandler(handler)
    try:
        logger.warning("order %s shipped", 42)
        logger.error("caf\u00e9 \U0001F600")
    finally:
        logger.removeHandler(handler)
    assert store(LOG) == [("Python Logging", "WARNING order 42 shipped"),
                          ("Python Logging", "ERROR caf\u00e9 \U0001F600")]


def test_logging_handler_reports_a_refused_entry_without_raising(store, capsys):
    logger = logging.getLogger("scribon-test-refused")
    logger.propagate = False
    handler = scribon.EventLogHandler("Python Logging", "Bad*Log")
    logger.addHandler(handler)
    try:
        logger.error("lost?")
    finally:
        logger.removeHandler(handler)
    assert "ERROR_INVALID_NAME" in capsys.readouterr().err


def test_a_library_that_cannot_be_loaded_is_a_clear_error(tmp_path):
    env = dict(os.environ, SCRIBON_LIBRARY=str(tmp_path / "missing" / "libscribon.so.1"),
               SCRIBON_EVENTLOG_DIR=str(tmp_path))
    package = os.path.dirname(os.path.dirname(os.path.abspath(scribon.__file__)))
    result = subprocess.run([sys.executable, "-c", "import scribon; scribon.log_information('S', 'm')"],
                            env=dict(env, PYTHONPATH=package), stderr=subprocess.PIPE, text=True, timeout=60)
    assert result.returncode != 0
    assert "OSError: the Scribon library" in result.stderr and "missing" in result.stderr


def test_every_result_code_of_the_header_has_its_name():
    header = os.path.join(os.path.dirname(__file__), "..", "..", "include", "scribon.h")
    with open(header, encoding="utf-8") as f:
        codes = {int(n): "ERROR_" + name for name, n in
                 re.findall(r"^#define SCRIBON_ERROR_(\w+) (\d+)", f.read(), re.M)}
    assert codes and {c: scribon.ERROR_NAMES.get(c) for c in codes} == codes


def test_the_package_version_is_the_library_version():
    header = os.path.join(os.path.dirname(__file__), "..", "..", "include", "scribon.h")
    with open(header, encoding="utf-8") as f:
        numbers = dict(re.findall(r"^#define SCRIBON_VERSION_(MAJOR|MINOR|PATCH) (\d+)$", f.read(), re.M))
    version = f"{numbers['MAJOR']}.{numbers['MINOR']}.{numbers['PATCH']}"
    with open(os.path.join(os.path.dirname(__file__), "..", "pyproject.toml"), encoding="utf-8") as f:
        assert f'\nversion = "{version}"\n' in f.read()
    assert scribon.__version__ == version


def test_pip_installs_the_package_offline(store, tmp_path):
    """pip install --no-index --no-build-isolation ./python, in a new
    virtual environment that sees the system's setuptools."""
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=120)
    python = str(venv / ("Scripts" if sys.platform == "win32" else "bin") / "python")
    # pip builds in the folder it is given: a copy keeps the tree clean.
    source = str(tmp_path / "python")
    shutil.copytree(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), source,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    install = subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation", source],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    assert install.returncode == 0, install.stdout
    code = ("import scribon, sys; assert sys.prefix in scribon.__file__, scribon.__file__; "
            "import importlib.resources as r; assert (r.files('scribon') / 'py.typed').is_file(); "
            "scribon.log_information('Python Installed', 'from pip')")
    subprocess.run([python, "-c", code], check=True, timeout=60, cwd=str(tmp_path))
    assert store("Application") == [("Python Installed", "from pip")]
