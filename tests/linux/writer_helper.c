/* A separate process that writes through libscribon.so, for the tests that
 * need another process, another user or a kill -9.
 *   writer_helper once SOURCE LOG MESSAGE   prints the result code
 *   writer_helper loop SOURCE LOG TAG       writes TAG-0, TAG-1, ... and prints
 *                                           each number once its call returned 0 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scribon.h"

static char16_t *widen(const char *s) {
    size_t n = strlen(s);
    char16_t *w = calloc(n + 1, sizeof *w);
    if (!w) exit(3);
    for (size_t i = 0; i < n; ++i) w[i] = (unsigned char)s[i];
    return w;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s once|loop SOURCE LOG MESSAGE|TAG\n", argv[0]);
        return 2;
    }
    char16_t *source = widen(argv[2]), *log = widen(argv[3]);
    if (strcmp(argv[1], "once") == 0) {
        char16_t *message = widen(argv[4]);
        printf("%d\n", (int)LogInformation(0, 0, 0, source, message, log));
        fflush(stdout);
        free(message);
        free(source);
        free(log);
        return 0;
    }
    char text[256];
    for (long i = 0;; ++i) {
        snprintf(text, sizeof text, "%s-%ld", argv[4], i);
        char16_t *message = widen(text);
        int32_t rc = LogInformation(0, 0, 0, source, message, log);
        free(message);
        if (rc != 0) {
            printf("fail %d\n", (int)rc);
            free(source);
            free(log);
            return 1;
        }
        printf("%ld\n", i);
        fflush(stdout);
    }
}
