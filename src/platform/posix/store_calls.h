// The calls through which the store reaches SQLite and the file system:
// every one that can fail in a way the store must handle. Tests that link
// the store's code (not libscribon.so) replace entries to inject failures;
// production code never changes them.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace scribon::platform::posix {

struct StoreCalls {
    // File system.
    int (*openFile)(const char* path, int flags, mode_t mode);
    int (*fstatFile)(int fd, struct stat* st);
    int (*statPath)(const char* path, struct stat* st);
    int (*lstatPath)(const char* path, struct stat* st);
    int (*makeDirectory)(const char* path, mode_t mode);
    int (*lockFile)(int fd, int operation);  // flock
    int (*syncFile)(int fd);                 // fsync
    int (*renamePath)(const char* from, const char* to);
    // SQLite.
    int (*sqliteOpen)(const char* path, sqlite3** db, int flags, const char* vfs);
    int (*sqliteExec)(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* argument,
                      char** error);
    int (*sqlitePrepare)(sqlite3* db, const char* sql, int bytes, unsigned flags, sqlite3_stmt** stmt,
                         const char** tail);
    int (*sqliteStep)(sqlite3_stmt* stmt);
    int (*sqliteClose)(sqlite3* db);
};

// The real calls.
StoreCalls DefaultStoreCalls();
// What the store calls. One table per process: the store code that uses it
// is the code linked into the same binary.
extern StoreCalls g_storeCalls;

}  // namespace scribon::platform::posix
