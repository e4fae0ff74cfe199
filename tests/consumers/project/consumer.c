/* A C11 program using Scribon as a downstream project does. Writes one
 * entry; prints the header's version. */
#include <scribon.h>
#include <stdio.h>
#include <string.h>

#if !defined(SCRIBON_VERSION_NUMBER) || SCRIBON_VERSION_NUMBER < 10000
#error "scribon.h gives no usable version number"
#endif

int main(void) {
    char numbers[32];
    snprintf(numbers, sizeof numbers, "%d.%d.%d", SCRIBON_VERSION_MAJOR, SCRIBON_VERSION_MINOR, SCRIBON_VERSION_PATCH);
    /* The version string and the three numbers are separate macros, so a mismatch gets its own
       exit code, 3, distinct from a failed write. */
    if (strcmp(numbers, SCRIBON_VERSION_STRING) != 0) {
        fprintf(stderr, "SCRIBON_VERSION_STRING %s differs from the numbers %s\n", SCRIBON_VERSION_STRING, numbers);
        return 3;
    }
    int32_t rc = LogInformation(0, 0, 0, SCRIBON_TEXT("Consumer C"), u"<c>caf\u00e9 \U0001F600</c>",
                                SCRIBON_TEXT("Scribon Consumers"));
    if (rc != SCRIBON_OK) {
        fprintf(stderr, "LogInformation failed with %d\n", (int)rc);
        return 1;
    }
    /* Reached only after a successful write, so standard output holds the version or nothing. */
    printf("%s\n", SCRIBON_VERSION_STRING);
    return 0;
}
