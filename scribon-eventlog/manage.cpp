// clear, remove-source and remove-log, with the Windows event log's
// semantics (the store applies its rules: standard logs, own sources).
#include "command.h"
#include "platform/eventlog_rules.h"

namespace scribon::eventlog {

using platform::FoldName;

namespace {

int RunClear(const GlobalOptions& globals, const std::string& name) {
    RequireName("log", name);
    auto store = OpenForManaging(globals);
    const std::u16string log = RequireLog(*store, name);
    const int64_t removed = store->ClearLog(log);
    std::printf("cleared %s from log %s\n", Plural(removed, "entry", "entries").c_str(), DisplayText(log).c_str());
    return 0;
}

int RunRemoveSource(const GlobalOptions& globals, const std::string& name) {
    const std::u16string source = RequireName("source", name);
    auto store = OpenForManaging(globals);
    std::u16string stored = source;
    for (const auto& s : store->Sources(std::nullopt))
        if (FoldName(s.name) == FoldName(source)) stored = s.name;
    const std::u16string log = store->RemoveSource(source);
    std::printf("removed source %s from log %s; its entries stay in the log\n", DisplayText(stored).c_str(),
                DisplayText(log).c_str());
    return 0;
}

int RunRemoveLog(const GlobalOptions& globals, const std::string& name) {
    RequireName("log", name);
    auto store = OpenForManaging(globals);
    const std::u16string log = RequireLog(*store, name);
    const std::size_t sources = store->Sources(log).size();
    const int64_t removed = store->RemoveLog(log);
    std::printf("removed log %s with %s and %s\n", DisplayText(log).c_str(),
                Plural(removed, "entry", "entries").c_str(),
                Plural(static_cast<int64_t>(sources), "source", "sources").c_str());
    return 0;
}

}  // namespace

void AddManageCommands(Commands& commands) {
    auto log = std::make_shared<std::string>();
    CLI::App* clear = commands.Add("clear", "Remove every entry of a log (record numbers keep counting)",
                                   [&commands, log] { return RunClear(commands.Globals(), *log); });
    clear->add_option("LOG", *log, "The log")->required();

    auto source = std::make_shared<std::string>();
    CLI::App* removeSource = commands.Add("remove-source", "Unregister a source (its entries stay in its log)",
                                          [&commands, source] { return RunRemoveSource(commands.Globals(), *source); });
    removeSource->add_option("SOURCE", *source, "The source")->required();

    auto removed = std::make_shared<std::string>();
    CLI::App* removeLog = commands.Add("remove-log", "Remove a log with its sources and entries",
                                       [&commands, removed] { return RunRemoveLog(commands.Globals(), *removed); });
    removeLog->add_option("LOG", *removed, "The log")->required();
}

}  // namespace scribon::eventlog
