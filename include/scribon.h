/*
 * scribon.h -- write a message into the machine's event log.
 *
 * Scribon exports exactly one function, LogInformation. It is C-callable
 * from C11 and C++17 and from any language with a C foreign-function
 * interface. Text is passed as UTF-16: 16-bit code units ending with a
 * zero unit, on every platform (char16_t, never wchar_t).
 *
 * If a function does not appear in this file, it is not part of the API.
 */
#ifndef SCRIBON_H
#define SCRIBON_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h> /* char16_t */
#endif

/* The version of this header and of the library it comes with. The build
 * reads its version from these lines. SCRIBON_VERSION_NUMBER is
 * MAJOR * 10000 + MINOR * 100 + PATCH, for comparisons in #if. Within one
 * major version the library stays compatible with callers built against an
 * older minor version. */
#define SCRIBON_VERSION_MAJOR 1
#define SCRIBON_VERSION_MINOR 0
#define SCRIBON_VERSION_PATCH 0
#define SCRIBON_VERSION_STRING "1.0.0"
#define SCRIBON_VERSION_NUMBER (SCRIBON_VERSION_MAJOR * 10000 + SCRIBON_VERSION_MINOR * 100 + SCRIBON_VERSION_PATCH)

/*
 * Writing texts. Use u"..." literals (char16_t, UTF-16 on every platform),
 * or SCRIBON_TEXT("..."), which is the same:
 *
 *     LogInformation(0, 0, 0, SCRIBON_TEXT("My Program"), u"<event/>", u"Application");
 *
 * NEVER pass L"..." or a wchar_t string. On Linux wchar_t is 32 bits wide:
 * a C compiler accepts L"..." with only a warning, the call returns 0, and
 * each text is cut to its first character ("My Program" registers source
 * "M"). C++ refuses it. In C, make the mistake a compile error with
 *
 *     -Werror=incompatible-pointer-types
 *
 * (GCC and Clang). On Windows wchar_t happens to be 16 bits wide, but u"..."
 * is the portable spelling.
 */
#define SCRIBON_TEXT(literal) u##literal

/* Calling convention: stdcall on 32-bit Windows (the convention of the
 * Windows API itself), the platform default everywhere else. */
#if defined(_WIN32) && !defined(_WIN64)
#define SCRIBON_CALL __stdcall
#else
#define SCRIBON_CALL
#endif

/* Export when building the library, import when using it. */
#if defined(_WIN32)
#if defined(SCRIBON_BUILDING)
#define SCRIBON_API __declspec(dllexport)
#else
#define SCRIBON_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define SCRIBON_API __attribute__((visibility("default")))
#else
#define SCRIBON_API
#endif

/* Result codes. They are Win32 error numbers and are the same on every
 * platform. They are stable: a published code keeps its number and meaning.
 * What each means is listed once, under LogInformation below. */
#define SCRIBON_OK 0
#define SCRIBON_ERROR_ACCESS_DENIED 5
#define SCRIBON_ERROR_NOT_ENOUGH_MEMORY 8
#define SCRIBON_ERROR_INVALID_PARAMETER 87
#define SCRIBON_ERROR_DISK_FULL 112
#define SCRIBON_ERROR_INVALID_NAME 123
#define SCRIBON_ERROR_ALREADY_EXISTS 183
#define SCRIBON_ERROR_REVISION_MISMATCH 1306
#define SCRIBON_ERROR_INTERNAL_ERROR 1359
#define SCRIBON_ERROR_EVENTLOG_FILE_CORRUPT 1500
#define SCRIBON_ERROR_EVENTLOG_CANT_START 1501
#define SCRIBON_ERROR_LOG_FILE_FULL 1502
#define SCRIBON_ERROR_NOT_ENOUGH_QUOTA 1816

/* The longest message accepted, in UTF-16 units (longer ones are refused
 * whole with SCRIBON_ERROR_INVALID_PARAMETER, never truncated). */
#define SCRIBON_MAX_MESSAGE_UNITS 31839
/* The longest source name, and the longest name of a new log, in UTF-16
 * units (longer ones are SCRIBON_ERROR_INVALID_NAME). */
#define SCRIBON_MAX_SOURCE_NAME_UNITS 212
/* Linux: the longest store directory path, in bytes, once made absolute
 * (longer ones are SCRIBON_ERROR_INVALID_NAME, before anything is created). */
#define SCRIBON_MAX_STORE_DIRECTORY_BYTES 487

/* On Windows a failure is raised as a structured exception with this code
 * (error severity, customer bit set). Its first parameter
 * (ExceptionInformation[0]) is the result code above, which is also the
 * thread's last error (GetLastError). The exception is continuable: a
 * handler that returns EXCEPTION_CONTINUE_EXECUTION makes LogInformation
 * return the result code instead. */
#define SCRIBON_EXCEPTION_CODE 0xE0530001u

#ifdef __cplusplus
extern "C" {
#endif

/*
 * LogInformation -- append one information entry to the event log.
 *
 * p_strSourceName  the event source to write under. Registered first when
 *                  it is not registered yet, or when the log is missing.
 * p_strXMLInfo     the message, stored exactly as given (markup, line
 *                  breaks, any 16-bit units), at most 31,839 units.
 * p_strLogName     the log the source is registered with when registration
 *                  is needed; created when it does not exist. The empty
 *                  name means "Application". A source that is already
 *                  registered keeps writing to the log it is registered
 *                  with, whatever this names.
 * p_nEventID, p_nType, p_nCategory
 *                  accepted and ignored: every entry is an information
 *                  entry with event ID 0 and category 0.
 *
 * A null pointer is the empty text. The texts are only read, during the
 * call, and never beyond the limits below: a longer text is refused as soon
 * as its limit is passed. Any number of threads and processes may call at
 * once. LogInformation is not async-signal-safe: never call it from a
 * signal handler (a handler that interrupts a call on the same thread
 * deadlocks).
 *
 * Names compare case-insensitively and keep the case of their first
 * registration. A source name is 1 to 212 units without '\'. A new log's
 * name is printable, at most 212 units, without '*', '?' or '\'; it is not
 * "AppEvent", "SysEvent" or "SecEvent", and its first 8 characters differ
 * from those of every existing log.
 *
 * @return 0 when the entry is stored, and only then. Otherwise one of:
 *   5    ERROR_ACCESS_DENIED          the store, or (Windows) a log that had to be
 *                                     searched, cannot be read or written by this user;
 *                                     Linux: or its directory may be written by another
 *                                     user than root, or one of its files is a symbolic
 *                                     link; or the service refuses a new source or log
 *   8    ERROR_NOT_ENOUGH_MEMORY      out of memory
 *   87   ERROR_INVALID_PARAMETER      empty source name; message longer than 31,839 units
 *   112  ERROR_DISK_FULL              no space left for the entry
 *   123  ERROR_INVALID_NAME           a source or log name the rules above refuse;
 *                                     Linux: a store directory path longer than 487
 *                                     bytes (SCRIBON_MAX_STORE_DIRECTORY_BYTES)
 *   183  ERROR_ALREADY_EXISTS         the source is registered with another log, or
 *                                     a new log would take the name of a source, or a
 *                                     new source the name of a log
 *   1359 ERROR_INTERNAL_ERROR         an unexpected internal failure (a defect in
 *                                     Scribon; please report it)
 *   1500 ERROR_EVENTLOG_FILE_CORRUPT  the store is damaged or not an event-log store
 *   1501 ERROR_EVENTLOG_CANT_START    the store cannot be opened or created otherwise,
 *                                     or stayed locked (by another writer, or another
 *                                     program holding SQLite's lock) for the call's
 *                                     10 s, counted from its start;
 *                                     Linux: the event log service is not running
 *   1502 ERROR_LOG_FILE_FULL          the log is at its maximum size and its retention
 *                                     policy lets no entry go (never overwrite, or no
 *                                     entry is older than the retention period)
 *   1306 ERROR_REVISION_MISMATCH      Linux: the service is of an incompatible version
 *   1816 ERROR_NOT_ENOUGH_QUOTA       Linux: the service holds as many logs or
 *                                     sources as it is configured to
 * A failed call stores no entry; a registration it made before failing stays.
 * Through the event log service (Linux, below): when the service stops
 * after taking a call and before answering it, the library sends the entry
 * again once the service is back, and the service stores it only if it had
 * not yet; only a service away for over 10 s leaves such a call failed with
 * 1501 and its entry perhaps stored. An entry is never stored twice.
 *
 * Every log has a maximum size (new logs: 20 MiB) and a retention policy
 * (new logs: overwrite the oldest entries as needed). An entry that takes
 * a log over its size deletes the log's oldest entries as the policy lets
 * them go; when it lets none go the call fails with 1502 and deletes
 * nothing. On Linux the store also keeps a share of its file system free
 * (5% or 1 GiB, whichever is smaller, unless SCRIBON_EVENTLOG_KEEP_FREE in
 * the environment of the process that writes the store, the caller's or
 * the service's, says otherwise): below that, an entry must make room in
 * its own log the same way, else the call fails with 112.
 *
 * Linux: the codes are returned. Windows: the code is raised as the
 * structured exception SCRIBON_EXCEPTION_CODE (see above).
 *
 * Linux: where the entry goes, decided on every call:
 *   1. SCRIBON_EVENTLOG_SOCKET set: the event log service (scribon-eventlogd)
 *      listening on that socket;
 *   2. else SCRIBON_EVENTLOG_DIR set: the store in that directory, kept by
 *      the calling process itself;
 *   3. else /run/scribon/eventlog.sock exists: the machine's event log
 *      service (its store is /var/lib/scribon);
 *   4. else the calling user's own store, $XDG_STATE_HOME/scribon or
 *      ~/.local/state/scribon.
 * A service that is chosen but does not answer gives 1501; the call never
 * falls back to another store. Through the service, the entry's process and
 * user are taken from the socket, any user may write, and registering new
 * sources and logs may be restricted (then 5). The library starts no
 * threads: a call talks to the service on the caller's thread, on a
 * connection kept per process and never used by a forked child.
 */
SCRIBON_API int32_t SCRIBON_CALL LogInformation(int32_t p_nEventID, int32_t p_nType, int32_t p_nCategory,
                                                const char16_t *p_strSourceName, const char16_t *p_strXMLInfo,
                                                const char16_t *p_strLogName);

#ifdef __cplusplus
}
#endif

#endif /* SCRIBON_H */
