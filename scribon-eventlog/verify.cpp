// verify: checks the whole store and says what is wrong.
#include "command.h"

namespace scribon::eventlog {

namespace {

int RunVerify(const GlobalOptions& globals, const std::string& output) {
    std::string path;
    std::vector<std::string> problems;
    try {
        auto store = OpenForReading(globals);
        path = store->DatabasePath();
        problems = store->Verify();
    } catch (const platform::EventLogError& e) {
        // A store too damaged to be checked to the end is still a report for
        // the scripts that read it; the short form says it in the error.
        if (output != "json" || e.Code() != platform::kErrorEventLogFileCorrupt) throw;
        path = globals.file.empty()
                   ? ChooseStore(globals).directory + "/" + platform::posix::kDatabaseFileName
                   : globals.file;
        problems.push_back(Describe(e));
    }
    if (output == "json") {
        JsonValue list = JsonValue::Array();
        for (const auto& problem : problems) list.Append(JsonValue::String(problem));
        JsonValue out = JsonValue::Object();
        out.Set("path", JsonValue::String(path));
        out.Set("ok", JsonValue::Bool(problems.empty()));
        out.Set("problems", std::move(list));
        const std::string text = out.Compact() + "\n";
        std::fputs(text.c_str(), stdout);
    } else if (problems.empty()) {
        std::printf("%s: no problems found\n", path.c_str());
    } else {
        for (const auto& problem : problems) std::printf("%s: %s\n", path.c_str(), problem.c_str());
    }
    if (problems.empty()) return 0;
    CheckOutput();
    throw platform::EventLogError(platform::kErrorEventLogFileCorrupt,
                                  "the store is damaged: " + path + " (" +
                                      Plural(static_cast<int64_t>(problems.size()), "problem", "problems") + ")");
}

}  // namespace

void AddVerifyCommand(Commands& commands) {
    auto output = std::make_shared<std::string>("short");
    CLI::App* verify =
        commands.Add("verify", "Check the whole store: SQLite's integrity check, the schema and the store's invariants",
                     [&commands, output] { return RunVerify(commands.Globals(), *output); });
    AddOutputOption(verify, *output, {"short", "json"});
}

}  // namespace scribon::eventlog
