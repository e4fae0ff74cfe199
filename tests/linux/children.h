// Writers in forked processes: each child runs body(its index), which
// returns its failed calls, and exits 0 when there were none, else 1 (an
// exit status holds only 8 bits: 256 failures must not read as none).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

inline std::vector<pid_t> ForkChildren(int count, const std::function<int(int)>& body) {
    std::vector<pid_t> children;
    for (int c = 0; c < count; ++c) {
        const pid_t pid = fork();
        if (pid == 0) _exit(body(c) == 0 ? 0 : 1);
        EXPECT_GT(pid, 0) << "fork";
        if (pid > 0) children.push_back(pid);
    }
    return children;
}

inline void ExpectChildrenSucceeded(const std::vector<pid_t>& children) {
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed calls in child " << pid;
    }
}
