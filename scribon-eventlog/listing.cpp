// info, logs and sources: what the store holds, as tables or JSON.
#include <sys/stat.h>

#include "command.h"
#include "platform/eventlog_rules.h"
#include "times.h"

namespace scribon::eventlog {

using platform::FromUtf8;

namespace {

int64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string TimeOrDash(const std::optional<int64_t>& micros) { return micros ? FormatLocalTime(*micros) : "-"; }

JsonValue TimeOrNull(const std::optional<int64_t>& micros) {
    return micros ? JsonValue::String(FormatUtcTime(*micros)) : JsonValue::Null();
}

int RunInfo(const GlobalOptions& globals, const std::string& output) {
    const StoreChoice choice = ChooseStore(globals);
    auto store = OpenForReading(globals);
    const auto logs = store->Logs();
    const auto sources = store->Sources(std::nullopt);
    const int64_t version = store->SchemaVersion();
    int64_t entries = 0;
    for (const auto& log : logs) entries += log.entryCount;
    struct File {
        std::string name;
        int64_t size;
    };
    std::vector<File> files;
    int64_t total = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        int64_t size = FileSize(store->DatabasePath() + suffix);
        if (size < 0) continue;
        const std::string& path = store->DatabasePath();
        files.push_back({path.substr(path.find_last_of('/') + 1) + suffix, size});
        total += size;
    }

    if (output == "json") {
        JsonValue out = JsonValue::Object();
        out.Set("path", JsonValue::String(store->DatabasePath()));
        out.Set("directory", JsonValue::String(store->Directory()));
        out.Set("chosen_by", JsonValue::String(choice.reason));
        out.Set("size_bytes", JsonValue::Number(total));
        JsonValue fileList = JsonValue::Array();
        for (const auto& f : files)
            fileList.Append(JsonValue::Object()
                                .Set("name", JsonValue::String(f.name))
                                .Set("size_bytes", JsonValue::Number(f.size)));
        out.Set("files", std::move(fileList));
        out.Set("schema_version", JsonValue::Number(version));
        out.Set("logs", JsonValue::Number(static_cast<int64_t>(logs.size())));
        out.Set("sources", JsonValue::Number(static_cast<int64_t>(sources.size())));
        out.Set("entries", JsonValue::Number(entries));
        JsonValue byLog = JsonValue::Array();
        for (const auto& log : logs)
            byLog.Append(JsonValue::Object().SetText("log", log.name).Set("entries", JsonValue::Number(log.entryCount)));
        out.Set("entries_by_log", std::move(byLog));
        const std::string text = out.Compact() + "\n";
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    std::string sizes;
    for (const auto& f : files) sizes += (sizes.empty() ? "" : ", ") + f.name + " " + std::to_string(f.size);
    std::vector<std::vector<std::string>> rows = {
        {"path:", store->DatabasePath()},
        {"chosen by:", choice.reason},
        {"size:", Plural(total, "byte", "bytes") + " (" + sizes + ")"},
        {"schema version:", std::to_string(version)},
        {"logs:", std::to_string(logs.size())},
        {"sources:", std::to_string(sources.size())},
        {"entries:", std::to_string(entries)},
    };
    for (const auto& log : logs) rows.push_back({"  " + DisplayText(log.name) + ":", std::to_string(log.entryCount)});
    PrintTable(rows, {});
    return 0;
}

int RunLogs(const GlobalOptions& globals, const std::string& output) {
    auto store = OpenForReading(globals);
    const auto logs = store->Logs();
    if (output != "short") {
        JsonListWriter writer(stdout, output == "jsonl" ? JsonStyle::kLines : JsonStyle::kArray);
        writer.Begin();
        for (const auto& log : logs)
            writer.Write(JsonValue::Object()
                             .SetText("log", log.name)
                             .Set("entries", JsonValue::Number(log.entryCount))
                             .Set("next_record", JsonValue::Number(log.nextRecord))
                             .Set("first_time", TimeOrNull(log.firstMicros))
                             .Set("last_time", TimeOrNull(log.lastMicros)));
        writer.End();
        return 0;
    }
    std::vector<std::vector<std::string>> rows = {{"LOG", "ENTRIES", "FIRST", "LAST"}};
    for (const auto& log : logs)
        rows.push_back({DisplayText(log.name), std::to_string(log.entryCount), TimeOrDash(log.firstMicros),
                        TimeOrDash(log.lastMicros)});
    PrintTable(rows, {false, true});
    return 0;
}

int RunSources(const GlobalOptions& globals, const std::string& output, const std::optional<std::string>& logName) {
    auto store = OpenForReading(globals);
    std::optional<std::u16string> log;
    if (logName) log = RequireLog(*store, *logName);
    const auto sources = store->Sources(log);
    if (output != "short") {
        JsonListWriter writer(stdout, output == "jsonl" ? JsonStyle::kLines : JsonStyle::kArray);
        writer.Begin();
        for (const auto& s : sources) writer.Write(JsonValue::Object().SetText("source", s.name).SetText("log", s.logName));
        writer.End();
        return 0;
    }
    std::vector<std::vector<std::string>> rows = {{"SOURCE", "LOG"}};
    for (const auto& s : sources) rows.push_back({DisplayText(s.name), DisplayText(s.logName)});
    PrintTable(rows, {});
    return 0;
}

}  // namespace

void AddInfoCommand(Commands& commands) {
    auto output = std::make_shared<std::string>("short");
    CLI::App* info = commands.Add("info", "Show which store is read and why, its size, schema version and entry counts",
                                  [&commands, output] { return RunInfo(commands.Globals(), *output); });
    AddOutputOption(info, *output, {"short", "json"});
}

void AddLogsCommand(Commands& commands) {
    auto output = std::make_shared<std::string>("short");
    CLI::App* logs = commands.Add("logs", "List logs with their entry counts and first and last times",
                                  [&commands, output] { return RunLogs(commands.Globals(), *output); });
    AddOutputOption(logs, *output, {"short", "json", "jsonl"});
}

void AddSourcesCommand(Commands& commands) {
    struct Options {
        std::string output = "short";
        std::string log;
        CLI::Option* logOption = nullptr;
    };
    auto o = std::make_shared<Options>();
    CLI::App* sources = commands.Add("sources", "List sources with their logs", [&commands, o] {
        return RunSources(commands.Globals(), o->output,
                          *o->logOption ? std::optional<std::string>(o->log) : std::nullopt);
    });
    o->logOption = sources->add_option("LOG", o->log, "Only the sources of this log");
    AddOutputOption(sources, o->output, {"short", "json", "jsonl"});
}

}  // namespace scribon::eventlog
