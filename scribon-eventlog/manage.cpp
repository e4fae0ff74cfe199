// clear, remove-source and remove-log, with the Windows event log's
// semantics (the store applies its rules: standard logs, own sources).
#include "command.h"
#include "platform/eventlog_rules.h"

namespace scribon::eventlog {

using platform::FoldName;

namespace {

int RunClear(const GlobalOptions& globals, const std::string& name, const std::optional<std::string>& backup) {
    RequireName("log", name);
    if (backup && backup->empty()) throw UsageError("--backup: empty file name");
    auto store = OpenForManaging(globals);
    const std::u16string log = RequireLog(*store, name);
    const int64_t removed = backup ? store->ClearLogWithBackup(log, *backup) : store->ClearLog(log);
    std::printf("cleared %s from log %s%s\n", Plural(removed, "entry", "entries").c_str(), DisplayText(log).c_str(),
                backup ? (" (backed up to " + *backup + ")").c_str() : "");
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
    struct ClearOptions {
        std::string log, backup;
        CLI::Option* backupOption = nullptr;
    };
    auto c = std::make_shared<ClearOptions>();
    CLI::App* clear = commands.Add("clear", "Remove every entry of a log (record numbers keep counting)", [&commands, c] {
        return RunClear(commands.Globals(), c->log,
                        *c->backupOption ? std::optional<std::string>(c->backup) : std::nullopt);
    });
    clear->add_option("LOG", c->log, "The log")->required();
    c->backupOption = clear->add_option("--backup", c->backup,
                                        "First export the log to FILE (a store file; query --file reads it)")
                          ->type_name("FILE");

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
