/*
 * The smallest program linked against an installed Scribon: one call, whose
 * result is the exit code. Built with mingw-w64 (with and without -static)
 * and, as MSVC would link it, with clang's MSVC target and lld-link against
 * Scribon.lib; the MSVC form has no C runtime, so it starts at Start.
 */
#include "scribon.h"

#ifdef LINK_CALLER_NO_CRT
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

void __stdcall Start(void) {
    ExitProcess((unsigned int)LogInformation(0, 0, 0, u"Linked Caller", u"linked the MSVC way", u"LinkLog"));
}
#else
int main(void) { return (int)LogInformation(0, 0, 0, u"Linked Caller", u"linked by mingw-w64", u"LinkLog"); }
#endif
