// verify: checks the whole store and says what is wrong.
#include "command.h"

namespace scribon::eventlog {

namespace {

int RunVerify(const GlobalOptions& globals) {
    auto store = OpenForReading(globals);
    const std::vector<std::string> problems = store->Verify();
    if (problems.empty()) {
        std::printf("%s: no problems found\n", store->DatabasePath().c_str());
        return 0;
    }
    for (const auto& problem : problems) std::printf("%s: %s\n", store->DatabasePath().c_str(), problem.c_str());
    CheckOutput();
    throw platform::EventLogError(platform::kErrorEventLogFileCorrupt,
                                  "the store is damaged: " + store->DatabasePath() + " (" +
                                      Plural(static_cast<int64_t>(problems.size()), "problem", "problems") + ")");
}

}  // namespace

void AddVerifyCommand(Commands& commands) {
    commands.Add("verify", "Check the whole store: SQLite's integrity check, the schema and the store's invariants",
                 [&commands] { return RunVerify(commands.Globals()); });
}

}  // namespace scribon::eventlog
