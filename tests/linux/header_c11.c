/* The public header compiles as strict C11. */
#include "scribon.h"

int32_t (SCRIBON_CALL *const scribon_entry)(int32_t, int32_t, int32_t, const char16_t *, const char16_t *,
                                            const char16_t *) = LogInformation;

int main(void) { return scribon_entry == 0; }
