/* A separate process that writes through libscribon.so, for the tests that
 * need another process, another user or a kill -9.
 *   writer_helper once SOURCE LOG MESSAGE   prints the result code
 *   writer_helper loop SOURCE LOG TAG       writes TAG-0, TAG-1, ... and prints
 *                                           each number once its call returned 0
 *   writer_helper fork SOURCE LOG TAG       writes TAG-parent, forks; the child
 *                                           writes TAG-child-0, waits until the
 *                                           parent has exited, then writes
 *                                           TAG-child-1..9 and prints its results
 *   writer_helper exit SOURCE LOG TAG       exits while 8 threads are writing
 *   writer_helper forks SOURCE LOG TAG      forks 20 times while 8 threads are
 *                                           writing; each child writes once and
 *                                           exits with the result; prints
 *                                           "hung N failed N"
 *   writer_helper forks-at-start SOURCE LOG TAG
 *                                           the same, 3 forks at once while the
 *                                           8 threads make their first calls
 *   writer_helper keep SOURCE LOG TAG       writes TAG-0, TAG-1, ... whatever the
 *                                           results and prints "N CODE" for each
 *   writer_helper fdlimit SOURCE LOG TAG    with at most 40 open files, 64
 *                                           threads write 20 entries each;
 *                                           prints "failed N" and the codes */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "scribon.h"

static char16_t *widen(const char *s) {
    size_t n = strlen(s);
    char16_t *w = calloc(n + 1, sizeof *w);
    if (!w) exit(3);
    for (size_t i = 0; i < n; ++i) w[i] = (unsigned char)s[i];
    return w;
}

static char16_t *g_source, *g_log;

static void *write_forever(void *unused) {
    (void)unused;
    for (;;) LogInformation(0, 0, 0, g_source, u"background", g_log);
    return NULL;
}

static void start_writers(void) {
    for (int i = 0; i < 8; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, write_forever, NULL) != 0) exit(3);
    }
}

enum { kFdLimitThreads = 64, kFdLimitCalls = 20 };
static int g_codes[kFdLimitThreads][kFdLimitCalls];

static void *write_twenty(void *slot) {
    int *codes = slot;
    for (int i = 0; i < kFdLimitCalls; ++i) codes[i] = (int)LogInformation(0, 0, 0, g_source, u"bounded", g_log);
    return NULL;
}

static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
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
    g_source = source;
    g_log = log;
    if (strcmp(argv[1], "exit") == 0) {
        start_writers();
        sleep_ms(20);
        exit(0);
    }
    if (strcmp(argv[1], "fdlimit") == 0) {
        struct rlimit limit = {40, 40};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
        pthread_t threads[kFdLimitThreads];
        for (int t = 0; t < kFdLimitThreads; ++t)
            if (pthread_create(&threads[t], NULL, write_twenty, g_codes[t]) != 0) return 3;
        for (int t = 0; t < kFdLimitThreads; ++t) pthread_join(threads[t], NULL);
        int failed = 0;
        printf("failed");
        for (int t = 0; t < kFdLimitThreads; ++t)
            for (int i = 0; i < kFdLimitCalls; ++i) failed += g_codes[t][i] != 0;
        printf(" %d", failed);
        for (int t = 0; t < kFdLimitThreads; ++t)
            for (int i = 0; i < kFdLimitCalls; ++i)
                if (g_codes[t][i] != 0) printf(" %d", g_codes[t][i]);
        printf("\n");
        fflush(stdout);
        _exit(0);
    }
    if (strcmp(argv[1], "forks") == 0 || strcmp(argv[1], "forks-at-start") == 0) {
        const int atStart = strcmp(argv[1], "forks-at-start") == 0;
        start_writers();
        int hung = 0, failed = 0;
        for (int i = 0; i < (atStart ? 3 : 20); ++i) {
            if (!atStart) sleep_ms(5);
            pid_t child = fork();
            if (child == 0) {
                alarm(10);
                _exit(LogInformation(0, 0, 0, source, u"from a child", log) == 0 ? 0 : 1);
            }
            int status = 0;
            if (child < 0 || waitpid(child, &status, 0) != child) return 1;
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++hung;
            else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        }
        printf("hung %d failed %d\n", hung, failed);
        fflush(stdout);
        _exit(0);
    }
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
    if (strcmp(argv[1], "keep") == 0) {
        for (long i = 0;; ++i) {
            snprintf(text, sizeof text, "%s-%ld", argv[4], i);
            char16_t *message = widen(text);
            int32_t rc = LogInformation(0, 0, 0, source, message, log);
            free(message);
            printf("%ld %d\n", i, (int)rc);
            fflush(stdout);
            /* While the service is down, do not spin. */
            if (rc != 0) sleep_ms(2);
        }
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
