// The registration rules against a fake target: every decision once, for
// both platforms.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/eventlog_rules.h"
#include "platform/registration.h"
#include "platform/text.h"

namespace scribon::platform {
namespace {

// Logs and their sources in memory, compared as the platforms compare
// names; records every write.
class FakeTarget : public RegistrationTarget {
public:
    // Stores the log under its folded name but keeps the given spelling in name. The assignment
    // replaces an entry that folds to the same key, sources included. Nothing goes into writes, so
    // Prepare leaves that list empty.
    void AddLog(const std::u16string& name, std::vector<std::u16string> sources) {
        logs_[FoldName(name)] = {name, {}};
        for (const auto& s : sources) logs_[FoldName(name)].sources.insert(FoldName(s));
    }
    bool LogExists(const std::u16string& logName) override { return logs_.count(FoldName(logName)) != 0; }
    // at() throws std::out_of_range when the log is missing, which CodeOfRegister does not catch.
    // Callers must therefore check LogExists first.
    bool SourceIsIn(const std::u16string& sourceName, const std::u16string& logName) override {
        return logs_.at(FoldName(logName)).sources.count(FoldName(sourceName)) != 0;
    }
    bool SourceExists(const std::u16string& sourceName) override {
        for (const auto& [key, log] : logs_)
            if (log.sources.count(FoldName(sourceName))) return true;
        return false;
    }
    // Gives back the spelling passed to AddLog, in the order of the folded keys.
    std::vector<std::u16string> LogNames() override {
        std::vector<std::u16string> names;
        for (const auto& [key, log] : logs_) names.push_back(log.name);
        return names;
    }
    // Creating a log also registers its own name as a source. That is why registering Fresh in the
    // new log fresh expects one CreateLog and no AddSource.
    void CreateLog(const std::u16string& logName) override {
        writes.push_back("CreateLog " + ToUtf8(logName));
        AddLog(logName, {logName});
    }
    void AddSource(const std::u16string& sourceName, const std::u16string& logName) override {
        writes.push_back("AddSource " + ToUtf8(sourceName) + " " + ToUtf8(logName));
        logs_.at(FoldName(logName)).sources.insert(FoldName(sourceName));
    }
    // Holds names as the caller spelled them, not as stored: adding to "custom log" is recorded
    // that way although the log is named "Custom Log".
    std::vector<std::string> writes;

private:
    struct Log {
        std::u16string name;
        std::set<std::u16string> sources;  // folded
    };
    std::map<std::u16string, Log> logs_;
};

void Prepare(FakeTarget& t) {
    t.AddLog(u"Application", {u"Application", u"AppSrc"});
    t.AddLog(u"System", {u"System"});
    t.AddLog(u"Custom Log", {u"Custom Log", u"CustSrc"});
    t.AddLog(u"NoOwn", {});  // a log without its own source (standard logs on Windows may lack it)
}

// Returns 0 when nothing is thrown. Exceptions other than EventLogError pass through and fail the
// test.
uint32_t CodeOfRegister(FakeTarget& t, const std::u16string& source, const std::u16string& log) {
    try {
        Register(t, source, log);
        return 0;
    } catch (const EventLogError& e) {
        return e.Code();
    }
}

TEST(RegistrationTest, DecisionTable) {
    struct {
        const char* what;
        std::u16string source, log;
        uint32_t expected;
        // The exact writes in order. Refused rows list none, so a refusal must come before the
        // target is changed.
        std::vector<std::string> writes;
    } cases[] = {
        {"registered there", u"AppSrc", u"Application", 0, {}},
        {"registered there, other case", u"appsrc", u"APPLICATION", 0, {}},
        {"registered with another log", u"AppSrc", u"Custom Log", 183, {}},
        {"log missing, source registered elsewhere", u"CustSrc", u"Fresh", 183, {}},
        {"new source, existing log", u"New", u"custom log", 0, {"AddSource New custom log"}},
        {"new source, new log", u"New", u"Fresh", 0, {"CreateLog Fresh", "AddSource New Fresh"}},
        {"the new log's own name as source", u"Fresh", u"fresh", 0, {"CreateLog fresh"}},
        {"source named as another log", u"NoOwn", u"Application", 183, {}},
        {"new log named as a source", u"New", u"CustSrc", 183, {}},
        {"new log with a refused name", u"New", u"Bad*Log", 123, {}},
        {"a refused log name, though the source is registered", u"AppSrc", u"Bad?", 123, {}},
        {"new log's first 8 characters taken", u"New", u"custom logger", 123, {}},
        {"reserved log name", u"New", u"AppEvent", 123, {}},
    };
    // A fresh target for each row, because Register changes it: after "new source, new log" the
    // source New would be registered in Fresh, and later rows that use New would decide
    // differently.
    for (const auto& c : cases) {
        FakeTarget t;
        Prepare(t);
        EXPECT_EQ(CodeOfRegister(t, c.source, c.log), c.expected) << c.what;
        EXPECT_EQ(t.writes, c.writes) << c.what;
    }
}

// Application already exists in the prepared target, so one AddSource is expected and no
// CreateLog. The second check asks in lower case to show that the source is found whatever its
// case.
TEST(RegistrationTest, UnregisteredSourceGoesToApplication) {
    FakeTarget t;
    Prepare(t);
    RegisterUnregisteredSource(t, u"Lonely");
    EXPECT_EQ(t.writes, std::vector<std::string>{"AddSource Lonely Application"});
    EXPECT_TRUE(t.SourceIsIn(u"lonely", u"application"));
}

}  // namespace
}  // namespace scribon::platform
