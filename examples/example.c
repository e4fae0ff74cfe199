/* A C program that writes one entry through Scribon. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "scribon.h"

/* UTF-8 to UTF-16 for this example's command-line arguments (ASCII and
 * two- and three-byte sequences suffice here). */
static char16_t *to_utf16(const char *s) {
    size_t n = strlen(s);
    /* No sequence yields more units than it has bytes, so n + 1 units always suffice, and calloc's
       zeros supply the terminator. The caller frees the result. */
    char16_t *out = calloc(n + 1, sizeof *out);
    size_t k = 0;
    if (!out) return NULL;
    for (size_t i = 0; i < n;) {
        /* Plain char may be signed, which would make bytes above 0x7F negative and break the
           comparison below. */
        unsigned char c = (unsigned char)s[i];
        if (c < 0x80) { out[k++] = c; i += 1; }
        else if ((c & 0xE0) == 0xC0 && i + 1 < n) { out[k++] = (char16_t)(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)); i += 2; }
        else if ((c & 0xF0) == 0xE0 && i + 2 < n) {
            /* For example, E4 B8 AD gives 0x4000 | 0x0E00 | 0x2D = 0x4E2D. A four-byte sequence
               matches no branch, so each of its bytes becomes U+FFFD. */
            out[k++] = (char16_t)(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
            i += 3;
        } else { out[k++] = 0xFFFD; i += 1; }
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
