// The store's batch append against real stores: one transaction, a result
// per request, the caller's metadata, and the WAL kept bounded by the
// appends' own checkpoints.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix/store_admin.h"

namespace fs = std::filesystem;
using namespace scribon::platform::posix;

namespace {

// Appends batches through one long-lived writer connection and reads the results back through
// separate read-only openings, so the checks see what was committed. The first two tests cover the
// result of each request and the metadata stored with it. The last two follow the size of the WAL,
// once with the appends' own checkpoints and once with those turned off.
class AppendTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/scribon-append-XXXXXX";
        root_ = mkdtemp(pattern);
        store_ = root_ + "/store";
        writer_ = StoreConnection::Open(store_, OpenMode::kReadWrite);
    }
    void TearDown() override {
        // Closes the connection before its files are deleted.
        writer_.reset();
        fs::remove_all(root_);
    }
    std::vector<Entry> Entries() {
        std::vector<Entry> entries;
        StoreAdmin::Open(store_, OpenMode::kReadOnly)->QueryEntries({}, [&](const Entry& e) {
            entries.push_back(e);
            return true;
        });
        return entries;
    }
    // Fields not set here keep the defaults of AppendRequest; the metadata test depends on that.
    static AppendRequest Request(std::u16string_view source, std::u16string_view message,
                                 std::optional<std::u16string_view> log) {
        AppendRequest r;
        r.sourceName = source;
        r.message = message;
        r.logName = log;
        return r;
    }
    std::string root_;
    std::string store_;
    std::unique_ptr<StoreConnection> writer_;
};

TEST_F(AppendTest, EachRequestGetsItsOwnResultInOneTransaction) {
    const std::u16string tooLong(31840, u'x');
    std::vector<AppendRequest> requests = {
        Request(u"Alpha", u"first", u"Batch Log"),
        Request(u"Alpha", u"moved", u"Other Missing Log"),  // registered elsewhere, log missing: 183
        Request(u"Bad\\Name", u"refused", u"Batch Log"),    // 123
        Request(u"Beta", tooLong, u"Beta Log"),             // 87, but Beta stays registered
        Request(u"", u"empty source", u"Batch Log"),        // 87
        Request(u"Gamma", u"no log named", std::nullopt),   // WriteEntry's rule: Application
        Request(u"Alpha", u"last", u"Batch Log"),
    };
    // The call returns normally although four of the seven requests are refused: failures are
    // reported in the results, in the order of the requests.
    const std::vector<AppendResult> results = writer_->AppendEntries(requests);
    ASSERT_EQ(results.size(), requests.size());
    const std::vector<uint32_t> codes = {0, 183, 123, 87, 87, 0, 0};
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(results[i].code, codes[i]) << "request " << i << ": " << results[i].error;
        EXPECT_EQ(results[i].error.empty(), codes[i] == 0) << "request " << i;
    }
    EXPECT_EQ(results[0].recordNumber, 1);
    // The refused requests between the first and the last used up no record number in Batch Log.
    EXPECT_EQ(results[6].recordNumber, 2);
    EXPECT_GT(results[6].id, results[0].id);

    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].message, u"first");
    EXPECT_EQ(entries[0].logName, u"Batch Log");
    EXPECT_EQ(entries[1].logName, u"Application");
    EXPECT_EQ(entries[2].message, u"last");
    // Stays empty if Beta is not found, and then the comparison fails.
    std::u16string betaLog;
    for (const auto& s : StoreAdmin::Open(store_, OpenMode::kReadOnly)->Sources(std::nullopt))
        if (s.name == u"Beta") betaLog = s.logName;
    EXPECT_EQ(betaLog, u"Beta Log") << "a registration made before the entry was refused must stay";
}

TEST_F(AppendTest, TheCallersMetadataIsStoredAsGiven) {
    AppendRequest given = Request(u"Service Client", u"from afar", u"Remote Log");
    // Set to values unlike those of the test process, so a field filled in locally by mistake
    // would show.
    given.timeMicros = 1234567890123456;
    given.processId = 4242;
    given.userId = 1001;
    given.hostName = "client.example";
    AppendRequest defaults = Request(u"Local", u"from here", u"Remote Log");
    for (const auto& r : writer_->AppendEntries({given, defaults})) ASSERT_EQ(r.code, 0u) << r.error;

    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].timeMicros, 1234567890123456);
    EXPECT_EQ(entries[0].processId, 4242);
    EXPECT_EQ(entries[0].userId, 1001);
    EXPECT_EQ(entries[0].hostName, "client.example");
    // The second request left these fields alone and gets the process and user that made the
    // append.
    EXPECT_EQ(entries[1].processId, getpid());
    EXPECT_EQ(entries[1].userId, static_cast<int64_t>(getuid()));
}

TEST_F(AppendTest, AppendsKeepTheWalBounded) {
    // SQLite's own checkpoint is off: the appends' checkpoints must keep the
    // WAL from growing with every commit.
    const std::u16string message(200, u'm');
    // One request per call, so there are 6,000 separate commits and not one large one.
    for (int i = 0; i < 6000; ++i)
        ASSERT_EQ(writer_->AppendEntries({Request(u"Src", message, u"Wal Log")}).front().code, 0u) << i;
    struct stat st;
    // A WAL frame is a 4,096-byte page and a 24-byte header, 4,120 bytes together. A passive
    // checkpoint does not shorten the file, so its size shows the longest the WAL has been and not
    // just its present content.
    ASSERT_EQ(stat((store_ + "/eventlog.db-wal").c_str(), &st), 0);
    // 6,000 commits write about 18,000 frames of 4 KiB; a checkpoint is due
    // every 1,000 frames and forced under the lock at 4,000.
    EXPECT_LT(st.st_size, 5000 * 4120) << "the WAL grew with every commit";
    EXPECT_TRUE(writer_->Checkpoint(StoreConnection::CheckpointMode::kPassive).walFrames < 5000);
}

TEST_F(AppendTest, WithoutAutomaticCheckpointsOnlyCheckpointCopiesTheWal) {
    writer_->SetAutoCheckpoint(false);
    const std::u16string message(200, u'm');
    // At about three frames a commit, 500 commits make some 1,500 frames, well past the 1,000 at
    // which a checkpoint would otherwise be due.
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(writer_->AppendEntries({Request(u"Src", message, u"Wal Log")}).front().code, 0u) << i;
    EXPECT_FALSE(writer_->CheckpointDue());
    const CheckpointResult before = writer_->Checkpoint(StoreConnection::CheckpointMode::kPassive);
    EXPECT_GE(before.walFrames, 1000) << "something checkpointed meanwhile";
    // Nothing else has the store open, so even a passive checkpoint, which does not wait for
    // readers, can copy the whole WAL.
    EXPECT_EQ(before.checkpointedFrames, before.walFrames);
}

}  // namespace
