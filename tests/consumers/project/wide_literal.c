/* The mistake the header warns about: L"..." where UTF-16 is expected. */
#include <scribon.h>

int main(void) { return LogInformation(0, 0, 0, L"Wide Source", L"wide message", L"Application"); }
