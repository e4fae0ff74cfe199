/* Writes entries through libscribon.so with exact UTF-16 units, for the
 * scribon-eventlog tests. Every text is given as hexadecimal units, four
 * digits each ("0041dc80" is 'A' and an unpaired low surrogate; "" is empty).
 *   hex_writer SOURCE LOG MESSAGE...   writes each message, prints each result
 *   hex_writer --serve SOURCE LOG      prints "ready", then writes one message
 *                                      per line of stdin until end of input,
 *                                      keeping the library's connection open */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scribon.h"

static char16_t *units(const char *hex) {
    size_t n = strlen(hex);
    while (n > 0 && (hex[n - 1] == '\n' || hex[n - 1] == '\r')) --n;
    if (n % 4 != 0) {
        fprintf(stderr, "hex_writer: '%s' is not a whole number of 4-digit units\n", hex);
        exit(2);
    }
    char16_t *text = calloc(n / 4 + 1, sizeof *text);
    if (!text) exit(3);
    for (size_t i = 0; i < n / 4; ++i) {
        char digits[5] = {hex[4 * i], hex[4 * i + 1], hex[4 * i + 2], hex[4 * i + 3], 0};
        char *end;
        text[i] = (char16_t)strtoul(digits, &end, 16);
        if (*end) {
            fprintf(stderr, "hex_writer: bad unit '%s'\n", digits);
            exit(2);
        }
    }
    return text;
}

static int write_one(const char16_t *source, const char16_t *log, const char *hex) {
    char16_t *message = units(hex);
    int32_t rc = LogInformation(0, 0, 0, source, message, log);
    free(message);
    printf("%d\n", (int)rc);
    fflush(stdout);
    return rc == 0;
}

int main(int argc, char **argv) {
    int serve = argc > 1 && strcmp(argv[1], "--serve") == 0;
    if ((serve && argc != 4) || (!serve && argc < 4)) {
        fprintf(stderr, "usage: hex_writer SOURCE LOG MESSAGE... | --serve SOURCE LOG\n");
        return 2;
    }
    char16_t *source = units(argv[1 + serve]), *log = units(argv[2 + serve]);
    int ok = 1;
    if (serve) {
        static char line[1 << 18];
        printf("ready\n");
        fflush(stdout);
        while (fgets(line, sizeof line, stdin)) ok &= write_one(source, log, line);
    } else {
        for (int i = 3; i < argc; ++i) ok &= write_one(source, log, argv[i]);
    }
    free(source);
    free(log);
    return ok ? 0 : 1;
}
