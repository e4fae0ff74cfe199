// Turning a store the library made into the shape an earlier schema
// version gave it, for the tests of migrations and of readers of older
// stores.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "platform/posix/log_limits.h"

// Runs each statement on the store file, all in one transaction.
inline void RunOnStore(const std::string& dbPath, std::initializer_list<const char*> statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    for (const char* sql : statements)
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Version 4: each log's count in logs.used_bytes, which every append and
// deletion kept as the sum over its entries, and no running totals on the
// entries.
inline void MakeVersion4(const std::string& dbPath) {
    RunOnStore(dbPath, {
                           "ALTER TABLE logs RENAME COLUMN deleted_bytes TO used_bytes",
                           "UPDATE logs SET used_bytes = (SELECT coalesce(sum(" SCRIBON_ENTRY_BYTES_SQL
                           "), 0) FROM entries WHERE log_id = logs.id)",
                           "ALTER TABLE entries DROP COLUMN log_bytes_through",
                           "PRAGMA user_version=4",
                       });
}
