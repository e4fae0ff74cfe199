#include "platform/posix/store_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

namespace scribon::platform::posix {

namespace {

// open is variadic; the table holds a plain three-argument function.
int OpenFile(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

}  // namespace

StoreCalls DefaultStoreCalls() {
    return {OpenFile,       ::fstat,           ::stat,       ::lstat,       ::mkdir,
            ::flock,        ::fsync,           ::rename,     sqlite3_open_v2, sqlite3_exec,
            sqlite3_prepare_v3, sqlite3_step,  sqlite3_close};
}

StoreCalls g_storeCalls = DefaultStoreCalls();

}  // namespace scribon::platform::posix
