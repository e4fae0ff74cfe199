/*
 * Adapts the store's read-only interface to the forwarder. The constructor opens the store and
 * settles on an id for it, EntriesAfter streams entries past a given id, and LastRecords
 * summarises each log's position in the form a Cursor keeps.
 */
#include "forward_store.h"

#include <sys/stat.h>

#include <cstdio>

#include "platform/error.h"
#include "platform/eventlog_rules.h"

namespace scribon::eventlog::forward {

using platform::posix::Entry;
using platform::posix::EntryFilter;
using platform::posix::OpenMode;
using platform::posix::StoreAdmin;

EntrySource::EntrySource(const std::string& directory)
    : store_(StoreAdmin::Open(directory, OpenMode::kReadOnly)) {
    // A version 1 store read before any writer migrated it has no id yet:
    // the database file's identity stands in for one (migration keeps the file).
    struct stat st;
    if (::stat(store_->DatabasePath().c_str(), &st) != 0)
        platform::Fail(platform::kErrorEventLogCantStart, "cannot read " + store_->DatabasePath());
    char id[64];
    std::snprintf(id, sizeof id, "v1-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    fileIdentity_ = id;
    // fileIdentity_ is filled even when the store has an id, so both can be compared with an older
    // cursor.
    storeId_ = store_->StoreId().empty() ? fileIdentity_ : store_->StoreId();
}

void EntrySource::EntriesAfter(int64_t afterId, const std::function<bool(const Entry&)>& visit) {
    EntryFilter filter;
    filter.afterId = afterId;
    store_->QueryEntries(filter, visit);
}

std::map<std::u16string, LogPosition> EntrySource::LastRecords() {
    std::map<std::u16string, LogPosition> result;
    // nextRecord is the number the next entry will get, so 8 means that 7 is the newest.
    for (const auto& log : store_->Logs())
        result[platform::FoldName(log.name)] = LogPosition{log.name, log.nextRecord - 1};
    return result;
}

}  // namespace scribon::eventlog::forward
