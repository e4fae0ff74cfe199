// info, logs and sources: what the store holds, as tables or JSON.
#include <sys/stat.h>

#include "command.h"
#include "platform/eventlog_rules.h"
#include "platform/text.h"
#include "platform/posix/log_limits.h"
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

// For a table column: "0", "980", "1.5K", "20M" (binary units).
std::string CompactSize(int64_t bytes) {
    static const char kUnits[] = "KMGT";
    if (bytes < 1024) return std::to_string(bytes);
    double value = static_cast<double>(bytes);
    int unit = -1;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (value == static_cast<double>(static_cast<int64_t>(value)) || value >= 100)
        std::snprintf(text, sizeof text, "%.0f%c", value, kUnits[unit]);
    else
        std::snprintf(text, sizeof text, "%.1f%c", value, kUnits[unit]);
    return text;
}

// For a table column: "overwrite", "never", "7d".
std::string CompactRetention(int64_t seconds) {
    if (seconds == platform::posix::kRetentionOverwriteAsNeeded) return "overwrite";
    if (seconds >= platform::posix::kRetentionNeverOverwrite) return "never";
    return platform::posix::FormatDuration(seconds);
}

// A log's size, limit and retention as JSON members.
JsonValue& SetLimits(JsonValue& object, const platform::posix::LogSummary& log) {
    return object.Set("used_bytes", JsonValue::Number(log.usedBytes))
        .Set("max_size_bytes", JsonValue::Number(log.limits.maxSizeBytes))
        .Set("retention_seconds", JsonValue::Number(log.limits.retentionSeconds));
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
        for (const auto& log : logs) {
            JsonValue item = JsonValue::Object().SetText("log", log.name).Set("entries", JsonValue::Number(log.entryCount));
            byLog.Append(std::move(SetLimits(item, log)));
        }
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
    for (const auto& log : logs)
        rows.push_back({"  " + DisplayText(log.name) + ":",
                        Plural(log.entryCount, "entry", "entries") + ", " +
                            platform::posix::FormatSize(log.usedBytes) + " of " +
                            platform::posix::FormatSize(log.limits.maxSizeBytes) + ", " +
                            platform::posix::FormatRetention(log.limits.retentionSeconds)});
    PrintTable(rows, {});
    return 0;
}

int RunLogs(const GlobalOptions& globals, const std::string& output) {
    auto store = OpenForReading(globals);
    const auto logs = store->Logs();
    if (output != "short") {
        JsonListWriter writer(stdout, output == "jsonl" ? JsonStyle::kLines : JsonStyle::kArray);
        writer.Begin();
        for (const auto& log : logs) {
            JsonValue item = JsonValue::Object()
                                 .SetText("log", log.name)
                                 .Set("entries", JsonValue::Number(log.entryCount))
                                 .Set("next_record", JsonValue::Number(log.nextRecord));
            SetLimits(item, log)
                .Set("first_time", TimeOrNull(log.firstMicros))
                .Set("last_time", TimeOrNull(log.lastMicros));
            writer.Write(item);
        }
        writer.End();
        return 0;
    }
    std::vector<std::vector<std::string>> rows = {{"LOG", "ENTRIES", "SIZE", "LIMIT", "RETENTION", "FIRST", "LAST"}};
    for (const auto& log : logs)
        rows.push_back({DisplayText(log.name), std::to_string(log.entryCount), CompactSize(log.usedBytes),
                        CompactSize(log.limits.maxSizeBytes), CompactRetention(log.limits.retentionSeconds),
                        TimeOrDash(log.firstMicros), TimeOrDash(log.lastMicros)});
    PrintTable(rows, {false, true, true, true});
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
    CLI::App* logs = commands.Add("logs", "List logs with their entry counts, sizes, limits, retention and first and last times",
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
