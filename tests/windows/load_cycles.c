/*
 * A host that loads Scribon.dll, calls it and unloads it again, over and
 * over, as plugin hosts and scripting bridges do. Every cycle loads the DLL
 * by path, calls LogInformation (alternately a write and a refused call that
 * raises the structured exception, and now and then from a thread of its
 * own) and frees it. The process-wide resources a leak would use up, TLS
 * slots and handles, must stay where they were after the first cycles.
 *
 *   load_cycles CYCLES
 *
 * Exits 0 when every call had the expected result and nothing grew.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "scribon.h"

typedef int32_t(SCRIBON_CALL *LogInformationFn)(int32_t, int32_t, int32_t, const char16_t *, const char16_t *,
                                                 const char16_t *);

static LONG CALLBACK ContinueScribonFailure(EXCEPTION_POINTERS *p) {
    return p->ExceptionRecord->ExceptionCode == SCRIBON_EXCEPTION_CODE ? EXCEPTION_CONTINUE_EXECUTION
                                                                       : EXCEPTION_CONTINUE_SEARCH;
}

/* TLS slots still free: take them all, count, give them back. */
static int FreeTlsSlots(void) {
    static DWORD slots[4096];
    int count = 0, i;
    while (count < 4096) {
        DWORD slot = TlsAlloc();
        if (slot == TLS_OUT_OF_INDEXES) break;
        slots[count++] = slot;
    }
    for (i = 0; i < count; ++i) TlsFree(slots[i]);
    return count;
}

/* Open handles of this process, found by asking about every handle value
 * (GetProcessHandleCount is not reliable under every Windows emulation). */
static int OpenHandles(void) {
    int count = 0;
    ULONG_PTR value;
    for (value = 4; value < 0x40000; value += 4) {
        DWORD flags;
        if (GetHandleInformation((HANDLE)value, &flags)) ++count;
    }
    return count;
}

static LogInformationFn g_threadCall;
static int32_t g_threadResult;

static DWORD WINAPI CallOnThread(void *unused) {
    (void)unused;
    g_threadResult = g_threadCall(0, 0, 0, u"Cycling", u"from a thread of its own", u"CycleLog");
    return 0;
}

int main(int argc, char **argv) {
    wchar_t path[MAX_PATH];
    DWORD length;
    long cycles, i;
    int tlsBefore = 0, handlesBefore = 0, failures = 0;
    PVOID handler;

    if (argc != 2 || (cycles = strtol(argv[1], NULL, 10)) < 20) {
        fprintf(stderr, "usage: load_cycles CYCLES (at least 20)\n");
        return 2;
    }
    /* Scribon.dll next to this program, by full path, as hosts load plugins. */
    length = GetModuleFileNameW(NULL, path, MAX_PATH);
    while (length > 0 && path[length - 1] != L'\\' && path[length - 1] != L'/') --length;
    wcscpy(path + length, L"Scribon.dll");

    handler = AddVectoredExceptionHandler(1, ContinueScribonFailure);
    for (i = 0; i < cycles; ++i) {
        HMODULE module = LoadLibraryW(path);
        LogInformationFn logInformation;
        int32_t result, expected;
        if (!module) {
            fprintf(stderr, "cycle %ld: LoadLibraryW failed with %lu\n", i, (unsigned long)GetLastError());
            return 1;
        }
        logInformation = (LogInformationFn)(void *)GetProcAddress(module, "LogInformation");
        if (!logInformation) {
            fprintf(stderr, "cycle %ld: no LogInformation\n", i);
            return 1;
        }
        if (i % 1000 == 999) {
            HANDLE thread;
            g_threadCall = logInformation;
            g_threadResult = -1;
            thread = CreateThread(NULL, 0, CallOnThread, NULL, 0, NULL);
            if (!thread) {
                fprintf(stderr, "cycle %ld: CreateThread failed\n", i);
                return 1;
            }
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
            result = g_threadResult;
            expected = 0;
        } else if (i % 2 == 0) {
            result = logInformation(0, 0, 0, u"Cycling", u"loaded, called, freed", u"CycleLog");
            expected = 0;
        } else {
            /* An empty source is refused (87) before the event log is touched. */
            result = logInformation(0, 0, 0, u"", u"refused", u"CycleLog");
            expected = SCRIBON_ERROR_INVALID_PARAMETER;
        }
        if (result != expected && failures++ < 5)
            fprintf(stderr, "cycle %ld: result %ld, expected %ld\n", i, (long)result, (long)expected);
        if (!FreeLibrary(module)) {
            fprintf(stderr, "cycle %ld: FreeLibrary failed with %lu\n", i, (unsigned long)GetLastError());
            return 1;
        }
        /* Measured once the first cycles have set up whatever is set up once. */
        if (i == 9) {
            tlsBefore = FreeTlsSlots();
            handlesBefore = OpenHandles();
        }
    }
    RemoveVectoredExceptionHandler(handler);

    {
        const int tlsAfter = FreeTlsSlots(), handlesAfter = OpenHandles();
        printf("%ld cycles: free TLS slots %d -> %d, open handles %d -> %d, %d wrong results\n", cycles, tlsBefore,
               tlsAfter, handlesBefore, handlesAfter, failures);
        if (tlsAfter < tlsBefore) fprintf(stderr, "TLS slots leaked: %d\n", tlsBefore - tlsAfter);
        if (handlesAfter > handlesBefore) fprintf(stderr, "handles leaked: %d\n", handlesAfter - handlesBefore);
        return failures == 0 && tlsAfter >= tlsBefore && handlesAfter <= handlesBefore ? 0 : 1;
    }
}
