// The store's code linked in (not libscribon.so): its management rules,
// its schema and the migration of stores made by earlier versions, in real
// stores in temporary directories.
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/eventlog_rules.h"
#include "platform/posix/store_admin.h"

namespace fs = std::filesystem;
using namespace scribon::platform;
using namespace scribon::platform::posix;

namespace {

class AdminTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/scribon-admin-XXXXXX";
        root_ = mkdtemp(pattern);
        dir_ = root_ + "/store";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::unique_ptr<StoreAdmin> Admin() { return StoreAdmin::Open(dir_, OpenMode::kReadWrite); }
    std::vector<std::u16string> SourceNames() {
        std::vector<std::u16string> names;
        for (const auto& s : Admin()->Sources(std::nullopt)) names.push_back(s.name);
        return names;
    }

    std::string root_;
    std::string dir_;
};

// The code an operation fails with, 0 when it succeeds.
uint32_t CodeOf(const std::function<void()>& operation) {
    try {
        operation();
        return 0;
    } catch (const EventLogError& e) {
        return e.Code();
    }
}

TEST_F(AdminTest, StandardLogsAndALogsOwnSourceCannotBeRemoved) {
    auto admin = Admin();
    admin->AppendEntry(u"Src", u"m");
    admin->RegisterSource(u"Other", u"My Log");
    const std::vector<std::u16string> before = SourceNames();
    struct {
        const char* what;
        std::function<void()> operation;
    } refused[] = {
        {"remove-log Application", [&] { admin->RemoveLog(u"Application"); }},
        {"remove-log system (other case)", [&] { admin->RemoveLog(u"system"); }},
        {"remove-log of the empty name", [&] { admin->RemoveLog(u""); }},
        {"remove-source of a log's own source", [&] { admin->RemoveSource(u"my log"); }},
        {"remove-source Application", [&] { admin->RemoveSource(u"Application"); }},
    };
    for (const auto& r : refused) EXPECT_EQ(CodeOf(r.operation), kErrorInvalidParameter) << r.what;
    EXPECT_EQ(SourceNames(), before) << "a refused operation changed the store";
    EXPECT_EQ(admin->Logs().front().entryCount, 1);

    EXPECT_EQ(CodeOf([&] { admin->RemoveSource(u"nobody"); }), kErrorNotFound);
    EXPECT_EQ(CodeOf([&] { admin->RemoveLog(u"No Such Log"); }), kErrorNotFound);
    EXPECT_EQ(admin->RemoveSource(u"src"), u"Application");
    EXPECT_EQ(admin->RemoveLog(u"MY LOG"), 0);
    EXPECT_EQ(SourceNames(), (std::vector<std::u16string>{u"Application", u"System"}));
}

}  // namespace
