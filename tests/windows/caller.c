/*
 * A plain C program linked against the import library, as a Windows
 * program would use Scribon.dll.
 *
 *   caller entries   writes a table of entries and prints each message as
 *                    "ENTRY <hex UTF-16 units>" for entries_test.py to
 *                    compare with what Wine's event log received
 *   caller stack     calls many times and checks that the stack pointer is
 *                    where it was (stdcall: the callee pops its arguments)
 *
 * Exits 0 when every call returned 0.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "scribon.h"

#if defined(__i386__)
#define READ_STACK_POINTER(v) __asm__ volatile("movl %%esp, %0" : "=r"(v))
#elif defined(__x86_64__)
#define READ_STACK_POINTER(v) __asm__ volatile("movq %%rsp, %0" : "=r"(v))
#endif

static void PrintUnits(const char16_t *text) {
    fputs("ENTRY ", stdout);
    for (; *text; ++text) printf("%04x", (unsigned)*text);
    fputc('\n', stdout);
    fflush(stdout);
}

static int Entries(void) {
    static char16_t longMessage[400];
    static const char16_t *const messages[] = {
        u"plain text",
        u"<Event xmlns=\"urn:x\"><Data Name='a'>1 &amp; 2</Data></Event>",
        u"line one\r\nline two\nline three\ttabbed",
        u"back\\slash and \"quotes\" and 100% %1 %n",
        u"\u00e9\u4e2d\U0001F600 outside the BMP",
        u"unpaired \xD800 high and \xDC00 low",
        u"",
        longMessage,
    };
    /* The numbers differ per call and must change nothing. */
    static const int32_t numbers[][3] = {{0, 0, 0}, {1, 2, 3}, {-1, -1, -1}, {1000, 16, 7}, {0x7fffffff, 1, 0},
                                         {42, 4, 0}, {5, 8, 2}, {-2147483647 - 1, 0, 9}};
    size_t i;
    int failures = 0;
    for (i = 0; i + 1 < sizeof longMessage / sizeof longMessage[0]; ++i) longMessage[i] = (char16_t)(u'a' + i % 26);
    for (i = 0; i < sizeof messages / sizeof messages[0]; ++i) {
        int32_t result = LogInformation(numbers[i][0], numbers[i][1], numbers[i][2], u"Caller", messages[i],
                                        u"CallerLog");
        if (result != 0) {
            fprintf(stderr, "call %u returned %d\n", (unsigned)i, (int)result);
            ++failures;
        }
        PrintUnits(messages[i]);
    }
    return failures ? 1 : 0;
}

static int Stack(void) {
    enum { kCalls = 2000 };
    uintptr_t before, after;
    int i, failures = 0;
    READ_STACK_POINTER(before);
    for (i = 0; i < kCalls; ++i)
        if (LogInformation(i, i, i, u"Stack", u"balanced", u"StackLog") != 0) ++failures;
    READ_STACK_POINTER(after);
    if (before != after) {
        fprintf(stderr, "stack pointer moved by %ld bytes over %d calls\n", (long)(before - after), kCalls);
        return 1;
    }
    if (failures) fprintf(stderr, "%d calls failed\n", failures);
    return failures ? 1 : 0;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "entries") == 0) return Entries();
    if (argc == 2 && strcmp(argv[1], "stack") == 0) return Stack();
    fprintf(stderr, "usage: caller entries|stack\n");
    return 2;
}
