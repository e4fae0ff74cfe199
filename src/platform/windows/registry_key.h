// Owns an open registry key and closes it.
#pragma once

#include <utility>

#include "platform/windows/windows_api.h"

namespace scribon::platform::windows {

class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey() {
        if (key_) RegCloseKey(key_);
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    // Empties the source, so that only one of the two objects closes the key.
    RegistryKey(RegistryKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

    HKEY Get() const { return key_; }
    // For open and create calls to fill. Use it on an empty object: a key already held would be
    // overwritten without being closed.
    HKEY* Out() { return &key_; }

private:
    HKEY key_ = nullptr;
};

}  // namespace scribon::platform::windows
