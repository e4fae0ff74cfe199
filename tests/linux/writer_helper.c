/* A separate process that writes through libscribon.so, for the tests that
 * need another process, another user or a kill -9.
 *   writer_helper once SOURCE LOG MESSAGE   prints the result code
 *   writer_helper loop SOURCE LOG TAG       writes TAG-0, TAG-1, ... and prints
 *                                           each number once its call returned 0
 *   writer_helper fork SOURCE LOG TAG       writes TAG-parent, forks; the child
 *                                           writes TAG-child-0, waits until the
 *                                           parent has exited, then writes
 *                                           TAG-child-1..9 and prints its results */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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
    if (strcmp(argv[1], "fork") == 0) {
        snprintf(text, sizeof text, "%s-parent", argv[4]);
        char16_t *message = widen(text);
        if (LogInformation(0, 0, 0, source, message, log) != 0) return 1;
        free(message);
        int ready[2];
        if (pipe(ready) != 0) return 1;
        fflush(stdout);
        pid_t parent = getpid();
        pid_t child = fork();
        if (child < 0) return 1;
        if (child > 0) {
            /* Exit, closing this process's connections, while the child's is open. */
            char byte;
            close(ready[1]);
            if (read(ready[0], &byte, 1) != 1) return 1;
            free(source);
            free(log);
            return 0;
        }
        close(ready[0]);
        for (int i = 0; i < 10; ++i) {
            snprintf(text, sizeof text, "%s-child-%d", argv[4], i);
            message = widen(text);
            printf("%d\n", (int)LogInformation(0, 0, 0, source, message, log));
            fflush(stdout);
            free(message);
            if (i == 0) {
                if (write(ready[1], "x", 1) != 1) return 1;
                while (getppid() == parent) usleep(1000);
            }
        }
        free(source);
        free(log);
        return 0;
    }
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
