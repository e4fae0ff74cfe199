// Tests that run a program as nobody: such a program can only load what
// every folder above it lets others search.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

inline bool OthersCanReach(const std::string& path) {
    for (std::filesystem::path p = std::filesystem::path(path).parent_path(); p != p.root_path() && !p.empty();
         p = p.parent_path()) {
        struct stat st;
        if (stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    }
    return true;
}
