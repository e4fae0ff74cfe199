"""Write messages into the machine's event log through the Scribon library.

    import scribon
    scribon.log_information("My Program", "<event>started</event>")

    import logging
    logging.getLogger().addHandler(scribon.EventLogHandler("My Program"))

The library is libscribon.so.1 on Linux and Scribon.dll on Windows, loaded
with ctypes from the path in the environment variable SCRIBON_LIBRARY, or
else found by ctypes.util.find_library. Nothing is compiled.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import logging
import os
import sys
import threading
from typing import Any, Callable, Dict, Optional

__all__ = ["EventLogError", "EventLogHandler", "log_information", "ERROR_NAMES", "MAX_MESSAGE_UNITS"]
__version__ = "1.0.0"

#: The result codes of LogInformation (Win32 error numbers) and their names.
ERROR_NAMES: Dict[int, str] = {
    5: "ERROR_ACCESS_DENIED",
    8: "ERROR_NOT_ENOUGH_MEMORY",
    87: "ERROR_INVALID_PARAMETER",
    112: "ERROR_DISK_FULL",
    123: "ERROR_INVALID_NAME",
    183: "ERROR_ALREADY_EXISTS",
    1306: "ERROR_REVISION_MISMATCH",
    1359: "ERROR_INTERNAL_ERROR",
    1500: "ERROR_EVENTLOG_FILE_CORRUPT",
    1501: "ERROR_EVENTLOG_CANT_START",
    1502: "ERROR_LOG_FILE_FULL",
    1816: "ERROR_NOT_ENOUGH_QUOTA",
}

#: The longest message accepted, in UTF-16 units; longer ones are refused
#: whole (ERROR_INVALID_PARAMETER), never truncated.
MAX_MESSAGE_UNITS = 31839

_WINDOWS = sys.platform == "win32"
# The structured exception Scribon.dll raises on failure; its result code is
# also the thread's last error.
_EXCEPTION_CODE = 0xE0530001
_ERROR_INTERNAL_ERROR = 1359


class EventLogError(Exception):
    """LogInformation refused the entry: ``code`` is its result (a Win32
    error number, the same on every platform) and ``name`` the code's name."""

    def __init__(self, code: int) -> None:
        self.code = code
        self.name = ERROR_NAMES.get(code, "ERROR_UNKNOWN")
        super().__init__(f"the event log refused the entry: {code} {self.name}")


_lock = threading.Lock()
_log_information: Optional[Callable[..., int]] = None


def _load_library() -> Callable[..., int]:
    path = os.environ.get("SCRIBON_LIBRARY") or ctypes.util.find_library("Scribon" if _WINDOWS else "scribon")
    if not path:
        raise OSError("the Scribon library was not found: install it (libscribon1 on Debian) "
                      "or set SCRIBON_LIBRARY to its path")
    try:
        # WinDLL: stdcall on 32-bit Windows; use_last_error keeps the code
        # the DLL leaves as the thread's last error.
        library = ctypes.WinDLL(path, use_last_error=True) if _WINDOWS else ctypes.CDLL(path)  # type: ignore[attr-defined]
    except OSError as e:
        hint = "" if _WINDOWS or os.sep in path else " (after cmake --install, run ldconfig)"
        raise OSError(f"the Scribon library {path} could not be loaded: {e}{hint}") from e
    function = library.LogInformation
    # Texts are passed as buffers of UTF-16 units: ctypes.c_wchar_p would be
    # 32-bit units on Linux, which the library reads as one character.
    function.argtypes = [ctypes.c_int32] * 3 + [ctypes.c_void_p] * 3
    function.restype = ctypes.c_int32
    return function


def _function() -> Callable[..., int]:
    global _log_information
    with _lock:
        if _log_information is None:
            _log_information = _load_library()
        return _log_information


def _utf16(text: str, what: str) -> Any:
    """A zero-terminated buffer of the text's UTF-16 units."""
    if not isinstance(text, str):
        raise TypeError(f"{what} must be str, not {type(text).__name__}")
    if "\0" in text:
        # The library would take the text to end there.
        raise ValueError(f"{what} contains a NUL character")
    units = text.encode("utf-16-le", "surrogatepass")
    return ctypes.create_string_buffer(units + b"\0\0", len(units) + 2)


def log_information(source: str, message: str, log: str = "Application") -> None:
    """Appends one information entry holding ``message`` under ``source``,
    registering the source with ``log`` (and creating the log) when needed.

    Raises EventLogError when the library refuses the entry, TypeError or
    ValueError (a NUL character) for texts it cannot be given, OSError when
    the library cannot be found or loaded.
    """
    arguments = (_utf16(source, "source"), _utf16(message, "message"), _utf16(log, "log"))
    function = _function()
    try:
        code = function(0, 0, 0, *arguments)
    except OSError as e:
        # ctypes turns the DLL's structured exception into an OSError with
        # the exception code as winerror.
        if not _WINDOWS or ((getattr(e, "winerror", None) or 0) & 0xFFFFFFFF) != _EXCEPTION_CODE:
            raise
        code = ctypes.get_last_error() or _ERROR_INTERNAL_ERROR  # type: ignore[attr-defined]
        raise EventLogError(code) from None
    if code != 0:
        raise EventLogError(code)


class EventLogHandler(logging.Handler):
    """A logging handler writing each record, formatted, as one information
    entry under ``source`` in ``log``. A refused entry goes to the handler's
    handleError, as in every logging handler."""

    def __init__(self, source: str, log: str = "Application", level: int = logging.NOTSET) -> None:
        _utf16(source, "source")
        _utf16(log, "log")
        super().__init__(level)
        self.source = source
        self.log = log

    def emit(self, record: logging.LogRecord) -> None:
        try:
            log_information(self.source, self.format(record), self.log)
        except Exception:
            self.handleError(record)
