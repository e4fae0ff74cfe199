// A table that any number of threads may use at once without a lock of
// their own: a hash table behind a critical section.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/critical_section.h"

namespace scribon::platform {

// The writer's shared state holds one, created empty by the first call; the
// library itself stores nothing in it yet. Set, Get and Remove stay so that
// it is the whole thread-safe table the writer's state is defined to hold.
class SynchronizedTable {
public:
    SynchronizedTable() { cs_.Initialize(); }
    ~SynchronizedTable() { cs_.Delete(); }
    SynchronizedTable(const SynchronizedTable&) = delete;
    SynchronizedTable& operator=(const SynchronizedTable&) = delete;

    void Set(const std::u16string& key, const std::u16string& value) {
        CriticalSectionGuard guard(cs_);
        table_[key] = value;
    }
    std::optional<std::u16string> Get(const std::u16string& key) const {
        CriticalSectionGuard guard(cs_);
        auto it = table_.find(key);
        if (it == table_.end()) return std::nullopt;
        return it->second;
    }
    bool Remove(const std::u16string& key) {
        CriticalSectionGuard guard(cs_);
        return table_.erase(key) != 0;
    }
    std::size_t Count() const {
        CriticalSectionGuard guard(cs_);
        return table_.size();
    }

private:
    mutable CriticalSection cs_;
    std::unordered_map<std::u16string, std::u16string> table_;
};

}  // namespace scribon::platform
