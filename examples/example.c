/* A C program that writes one entry through Scribon. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scribon.h"

/* UTF-8 (as command-line arguments come) to UTF-16 (as LogInformation takes
 * text). A code point beyond U+FFFF becomes a surrogate pair; each malformed
 * sequence (the longest start of a valid one, or a single byte) becomes one
 * U+FFFD, as the Unicode standard recommends. */
static char16_t *to_utf16(const char *s) {
    size_t n = strlen(s), k = 0;
    char16_t *out = calloc(n + 1, sizeof *out); /* never more units than bytes */
    if (!out) return NULL;
    for (size_t i = 0; i < n;) {
        unsigned char c = (unsigned char)s[i];
        unsigned char lo = 0x80, hi = 0xBF; /* the range of the next byte */
        size_t len;
        uint32_t cp;
        if (c < 0x80) { out[k++] = c; i += 1; continue; }
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3; cp = c & 0x0F;
            if (c == 0xE0) lo = 0xA0; /* no overlong forms */
            if (c == 0xED) hi = 0x9F; /* no surrogates */
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4; cp = c & 0x07;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F; /* nothing past U+10FFFF */
        } else { out[k++] = 0xFFFD; i += 1; continue; }
        size_t j = 1;
        for (; j < len && i + j < n; ++j) {
            unsigned char b = (unsigned char)s[i + j];
            if (b < lo || b > hi) break;
            cp = (cp << 6) | (b & 0x3F);
            lo = 0x80; hi = 0xBF;
        }
        if (j < len) { out[k++] = 0xFFFD; i += j; continue; }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out[k++] = (char16_t)(0xD800 + (cp >> 10));
            out[k++] = (char16_t)(0xDC00 + (cp & 0x3FF));
        } else {
            out[k++] = (char16_t)cp;
        }
        i += len;
    }
    return out;
}

int main(int argc, char **argv) {
    const char *source = argc > 1 ? argv[1] : "Scribon Example";
    const char *message = argc > 2 ? argv[2] : "<event><text>Hello from a C caller</text></event>";
    const char *log = argc > 3 ? argv[3] : "Scribon";
    char16_t *s = to_utf16(source), *m = to_utf16(message), *l = to_utf16(log);
    if (!s || !m || !l) return 2;
    int32_t rc = LogInformation(0, 0, 0, s, m, l);
    /* The library reads the texts only during the call. */
    free(s); free(m); free(l);
    if (rc != SCRIBON_OK) {
        fprintf(stderr, "LogInformation failed with error %d\n", (int)rc);
        return 1;
    }
    printf("wrote one entry to log \"%s\" under source \"%s\"\n", log, source);
    return 0;
}
