// What forwarding needs from the store, in one place: entries in the order
// they were written, each log's newest record number, and the store's id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "forward_cursor.h"
#include "platform/posix/store_admin.h"

namespace scribon::eventlog::forward {

class EntrySource {
public:
    // Throws EventLogError (kErrorNotFound when there is no store yet).
    explicit EntrySource(const std::string& directory);

    // Identifies the store: a copy or a new store at the same path has another.
    const std::string& StoreId() const { return storeId_; }
    // What stood in for the id while the store was at version 1 (the
    // database file's identity), so a cursor from then is still recognised.
    const std::string& FileIdentity() const { return fileIdentity_; }
    // Visits the entries written after afterId, oldest first, until visit returns false.
    void EntriesAfter(int64_t afterId, const std::function<bool(const platform::posix::Entry&)>& visit);
    // Each log's newest record number written so far (0 when none), keyed by folded name.
    std::map<std::u16string, LogPosition> LastRecords();
    // False once the store at the path is another file than the one opened.
    bool StillCurrent() const { return store_->StillCurrent(); }
    const std::string& Directory() const { return store_->Directory(); }

private:
    std::unique_ptr<platform::posix::StoreAdmin> store_;
    std::string storeId_;
    std::string fileIdentity_;
};

}  // namespace scribon::eventlog::forward
