// export: a self-contained store file with every field of every entry.
#include "command.h"
#include "platform/eventlog_rules.h"

namespace scribon::eventlog {

namespace {

struct ExportOptions {
    std::vector<std::string> logs;
    std::string file;
};

int RunExport(const GlobalOptions& globals, const ExportOptions& o) {
    std::vector<std::u16string> logs;
    // Names are checked before the store is opened. With no --log the list stays empty, which the
    // message below reports as the whole store.
    for (const auto& log : o.logs) logs.push_back(RequireName("log", log));
    auto store = OpenForReading(globals);
    store->Export(o.file, logs);
    // The string from Plural is a temporary that lives until the full expression ends, so its
    // c_str() is still valid inside printf.
    std::printf("exported %s to %s\n", logs.empty() ? "the store" : Plural(static_cast<int64_t>(logs.size()), "log", "logs").c_str(),
                o.file.c_str());
    return 0;
}

}  // namespace

void AddExportCommand(Commands& commands) {
    // Parsing fills the options after this function has returned, so the callback shares their
    // ownership. It holds commands by reference, which must outlive it.
    auto o = std::make_shared<ExportOptions>();
    CLI::App* command = commands.Add("export", "Write the store (or some logs) to a store file that query --file reads",
                                     [&commands, o] { return RunExport(commands.Globals(), *o); });
    command->add_option("-l,--log", o->logs, "Only this log (repeatable; the standard logs are always kept, empty)")
        ->type_name("LOG");
    command->add_option("FILE", o->file, "The file to write (it must not exist)")->required()->check([](const std::string& f) {
        return f.empty() ? std::string("empty file name") : std::string();
    });
}

}  // namespace scribon::eventlog
