/* Loads and unloads libscribon.so several times, as a plugin host would:
 * every load gets a working lock and store, and nothing of the library is
 * left registered after it is unloaded (a fork after dlclose must not call
 * into unmapped code). */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scribon.h"

/* True while a file named like the library is mapped into this process. */
static int mapped(const char *path) {
    const char *name = strrchr(path, '/');
    name = name ? name + 1 : path;
    FILE *maps = fopen("/proc/self/maps", "r");
    char line[4096];
    int found = 0;
    while (maps && fgets(line, sizeof line, maps))
        if (strstr(line, name)) found = 1;
    if (maps) fclose(maps);
    return found;
}

typedef int32_t (*LogInformationFn)(int32_t, int32_t, int32_t, const char16_t *, const char16_t *, const char16_t *);

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    char dir[] = "/tmp/scribon-dlopen-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    setenv("SCRIBON_EVENTLOG_DIR", dir, 1);
    int failures = 0;
    for (int round = 0; round < 3; ++round) {
        void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            fprintf(stderr, "FAIL: dlopen: %s\n", dlerror());
            return 1;
        }
        LogInformationFn log = (LogInformationFn)dlsym(library, "LogInformation");
        int32_t rc = log ? log(0, 0, 0, u"Plugin", u"loaded", u"Plugin Log") : -1;
        if (rc != 0) {
            fprintf(stderr, "FAIL: round %d: LogInformation returned %d\n", round, (int)rc);
            ++failures;
        }
        if (dlclose(library) != 0) {
            fprintf(stderr, "FAIL: dlclose: %s\n", dlerror());
            ++failures;
        }
        if (mapped(argv[1])) {
            fprintf(stderr, "FAIL: round %d: the library is still mapped after dlclose\n", round);
            ++failures;
        }
        pid_t child = fork();
        if (child == 0) _exit(0);
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
            fprintf(stderr, "FAIL: round %d: fork after unload\n", round);
            ++failures;
        }
    }
    char command[128];
    snprintf(command, sizeof command, "rm -rf %s", dir);
    if (system(command) != 0) ++failures;
    printf("%d passed, %d failed\n", failures ? 0 : 1, failures);
    return failures != 0;
}
