// scribon-eventlog: reads and manages the event-log store that libscribon.so
// writes. It reaches the store only through the library's own store code.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/eventlog_rules.h"
#include "output.h"
#include "platform/posix/store_admin.h"
#include "times.h"

namespace scribon::eventlog {
namespace {

using platform::EffectiveLogName;
using platform::EventLogError;
using platform::Fail;
using platform::FoldName;
using platform::FromUtf8;
using platform::kErrorNotFound;
using platform::ToUtf8;
using platform::posix::Entry;
using platform::posix::EntryFilter;
using platform::posix::OpenMode;
using platform::posix::StoreAdmin;

constexpr const char* kProgram = "scribon-eventlog";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// How often --follow looks for new entries.
constexpr long kFollowIntervalMs = 200;
// What --follow shows of the past when nothing else selects it, as journalctl -f does.
constexpr int64_t kFollowBacklog = 10;

// A command line that parsed but asks for something contradictory.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string store;
    std::string output = "short";
};

struct QueryOptions {
    std::string log, source, since, until, grep;
    int64_t lines = 0;
    int64_t record = 0;
    bool reverse = false;
    bool follow = false;
    CLI::Option* logOpt = nullptr;
    CLI::Option* sourceOpt = nullptr;
    CLI::Option* sinceOpt = nullptr;
    CLI::Option* untilOpt = nullptr;
    CLI::Option* grepOpt = nullptr;
    CLI::Option* linesOpt = nullptr;
    CLI::Option* recordOpt = nullptr;
};

Format ParseFormat(const std::string& name) {
    if (name == "json") return Format::kJson;
    if (name == "jsonl") return Format::kJsonLines;
    return Format::kShort;
}

std::string StoreDirectory(const Options& options) {
    return options.store.empty() ? platform::posix::ResolveStoreDirectory() : options.store;
}

std::unique_ptr<StoreAdmin> OpenForReading(const Options& options) {
    return StoreAdmin::Open(StoreDirectory(options), OpenMode::kReadOnly);
}

// Management never creates a store: the read-only open fails cleanly on a
// missing or damaged one before anything is opened for writing.
std::unique_ptr<StoreAdmin> OpenForManaging(const Options& options) {
    const std::string directory = StoreDirectory(options);
    StoreAdmin::Open(directory, OpenMode::kReadOnly);
    return StoreAdmin::Open(directory, OpenMode::kReadWrite);
}

bool UseColour() {
    const char* noColour = std::getenv("NO_COLOR");
    return ::isatty(STDOUT_FILENO) && !(noColour && *noColour);
}

std::string Plural(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The stored spelling of a log name, or nullopt. (Logs() would count every
// entry; the log's sources carry its name for the price of an index lookup.)
std::optional<std::u16string> StoredLogName(StoreAdmin& store, const std::u16string& name) {
    if (!store.LogExists(name)) return std::nullopt;
    const auto sources = store.Sources(name);
    return sources.empty() ? EffectiveLogName(name) : sources.front().logName;
}

std::u16string RequireLog(StoreAdmin& store, const std::string& name) {
    auto stored = StoredLogName(store, FromUtf8(name));
    if (!stored) Fail(kErrorNotFound, "no such log: " + ToUtf8(EffectiveLogName(FromUtf8(name))));
    return *stored;
}

void CheckOutput() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        Fail(platform::kErrorEventLogCantStart, std::string("cannot write the output: ") + std::strerror(errno));
}

std::string TimeOrDash(const std::optional<int64_t>& micros) { return micros ? FormatLocalTime(*micros) : "-"; }

// Prints rows as columns padded to the widest cell; the last column is not padded.
void PrintTable(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& rightAligned) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string pad(widths[i] - DisplayWidth(row[i]), ' ');
            const bool last = i + 1 == row.size();
            if (i < rightAligned.size() && rightAligned[i]) line += pad + row[i];
            else line += last ? row[i] : row[i] + pad;
            if (!last) line += "  ";
        }
        std::puts(line.c_str());
    }
}

int64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int RunInfo(const Options& options) {
    auto store = OpenForReading(options);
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
        files.push_back({std::string(platform::posix::kDatabaseFileName) + suffix, size});
        total += size;
    }

    if (ParseFormat(options.output) != Format::kShort) {
        std::string out = "{\"path\":" + JsonString(store->DatabasePath());
        out += ",\"directory\":" + JsonString(store->Directory());
        out += ",\"size_bytes\":" + std::to_string(total) + ",\"files\":[";
        for (std::size_t i = 0; i < files.size(); ++i)
            out += std::string(i ? "," : "") + "{\"name\":" + JsonString(files[i].name) +
                   ",\"size_bytes\":" + std::to_string(files[i].size) + "}";
        out += "],\"schema_version\":" + std::to_string(version);
        out += ",\"logs\":" + std::to_string(logs.size());
        out += ",\"sources\":" + std::to_string(sources.size());
        out += ",\"entries\":" + std::to_string(entries) + ",\"entries_by_log\":[";
        for (std::size_t i = 0; i < logs.size(); ++i)
            out += std::string(i ? "," : "") + "{\"log\":" + JsonString(logs[i].name) +
                   ",\"entries\":" + std::to_string(logs[i].entryCount) + "}";
        out += "]}";
        std::puts(out.c_str());
        return 0;
    }
    std::string sizes;
    for (const auto& f : files) sizes += (sizes.empty() ? "" : ", ") + f.name + " " + std::to_string(f.size);
    std::vector<std::vector<std::string>> rows = {
        {"path:", store->DatabasePath()},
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

int RunLogs(const Options& options) {
    auto store = OpenForReading(options);
    const auto logs = store->Logs();
    if (ParseFormat(options.output) != Format::kShort) {
        const bool lines = ParseFormat(options.output) == Format::kJsonLines;
        std::string out = lines ? "" : "[";
        for (std::size_t i = 0; i < logs.size(); ++i) {
            const auto& log = logs[i];
            std::string item = "{\"log\":" + JsonString(log.name) + ",\"entries\":" + std::to_string(log.entryCount) +
                               ",\"next_record\":" + std::to_string(log.nextRecord);
            item += ",\"first_time\":" + (log.firstMicros ? "\"" + FormatUtcTime(*log.firstMicros) + "\"" : "null");
            item += ",\"last_time\":" + (log.lastMicros ? "\"" + FormatUtcTime(*log.lastMicros) + "\"" : "null");
            item += "}";
            out += lines ? item + "\n" : std::string(i ? ",\n" : "\n") + item;
        }
        if (!lines) out += logs.empty() ? "]\n" : "\n]\n";
        std::fputs(out.c_str(), stdout);
        return 0;
    }
    std::vector<std::vector<std::string>> rows = {{"LOG", "ENTRIES", "FIRST", "LAST"}};
    for (const auto& log : logs)
        rows.push_back({DisplayText(log.name), std::to_string(log.entryCount), TimeOrDash(log.firstMicros),
                        TimeOrDash(log.lastMicros)});
    PrintTable(rows, {false, true});
    return 0;
}

int RunSources(const Options& options, const std::string& logName, bool logGiven) {
    auto store = OpenForReading(options);
    std::optional<std::u16string> log;
    if (logGiven) log = RequireLog(*store, logName);
    const auto sources = store->Sources(log);
    if (ParseFormat(options.output) != Format::kShort) {
        const bool lines = ParseFormat(options.output) == Format::kJsonLines;
        std::string out = lines ? "" : "[";
        for (std::size_t i = 0; i < sources.size(); ++i) {
            std::string item =
                "{\"source\":" + JsonString(sources[i].name) + ",\"log\":" + JsonString(sources[i].logName) + "}";
            out += lines ? item + "\n" : std::string(i ? ",\n" : "\n") + item;
        }
        if (!lines) out += sources.empty() ? "]\n" : "\n]\n";
        std::fputs(out.c_str(), stdout);
        return 0;
    }
    std::vector<std::vector<std::string>> rows = {{"SOURCE", "LOG"}};
    for (const auto& s : sources) rows.push_back({DisplayText(s.name), DisplayText(s.logName)});
    PrintTable(rows, {});
    return 0;
}

volatile sig_atomic_t g_stopFollowing = 0;

void OnStopSignal(int) { g_stopFollowing = 1; }

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Writes and reads restart; the sleep between polls does not (nanosleep
    // never restarts), so a signal ends the wait at once.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void SleepBetweenPolls() {
    struct timespec delay = {0, kFollowIntervalMs * 1000000L};
    if (!g_stopFollowing) ::nanosleep(&delay, nullptr);
}

// The id of the newest entry in the whole store, 0 when it holds none.
int64_t NewestId(StoreAdmin& store) {
    EntryFilter newest;
    newest.newest = 1;
    int64_t id = 0;
    store.QueryEntries(newest, [&](const Entry& e) {
        id = e.id;
        return false;
    });
    return id;
}

bool EntryFromSourceExists(StoreAdmin& store, const std::u16string& source) {
    EntryFilter filter;
    filter.sourceName = source;
    filter.newest = 1;
    bool found = false;
    store.QueryEntries(filter, [&](const Entry&) {
        found = true;
        return false;
    });
    return found;
}

int64_t ParseTimeOption(const char* option, const std::string& text, int64_t now) {
    try {
        return ParseTime(text, now);
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string(option) + ": " + e.what());
    }
}

int RunQuery(const Options& options, const QueryOptions& q) {
    const Format format = ParseFormat(options.output);
    if (q.follow && format == Format::kJson)
        throw UsageError("--follow writes entries as they come: use --output jsonl or short");
    if (q.follow && q.reverse) throw UsageError("--follow and --reverse cannot be combined");

    EntryFilter filter;
    const int64_t now = NowMicros();
    if (*q.sinceOpt) filter.sinceMicros = ParseTimeOption("--since", q.since, now);
    if (*q.untilOpt) filter.untilMicros = ParseTimeOption("--until", q.until, now);
    if (filter.sinceMicros && filter.untilMicros && *filter.sinceMicros > *filter.untilMicros)
        throw UsageError("--since " + q.since + " is later than --until " + q.until);
    if (*q.grepOpt) filter.messageContains = FromUtf8(q.grep);
    if (*q.recordOpt) filter.recordNumber = q.record;
    if (*q.linesOpt) filter.newest = q.lines;
    else if (q.follow && !filter.sinceMicros && !filter.untilMicros && !filter.recordNumber)
        filter.newest = kFollowBacklog;
    filter.newestFirst = q.reverse;

    const std::string directory = StoreDirectory(options);
    auto store = StoreAdmin::Open(directory, OpenMode::kReadOnly);
    if (*q.logOpt) filter.logName = RequireLog(*store, q.log);
    if (*q.sourceOpt) {
        filter.sourceName = FromUtf8(q.source);
        // A removed source's entries keep its name and can still be asked for.
        if (!store->SourceExists(*filter.sourceName) && !EntryFromSourceExists(*store, *filter.sourceName))
            Fail(kErrorNotFound, "no such source: " + q.source);
    }

    EntryWriter writer(stdout, format, UseColour());
    writer.Begin();
    int64_t lastId = q.follow ? NewestId(*store) : 0;
    store->QueryEntries(filter, [&](const Entry& e) {
        writer.Write(e);
        lastId = std::max(lastId, e.id);
        return true;
    });
    if (!q.follow) {
        writer.End();
        CheckOutput();
        if (filter.recordNumber && writer.Count() == 0)
            Fail(kErrorNotFound, "no entry with record number " + std::to_string(q.record) +
                                     (filter.logName ? " in log " + ToUtf8(*filter.logName) : std::string()));
        return 0;
    }

    // Follow: poll for entries after the last one seen, until SIGINT or SIGTERM.
    InstallStopHandlers();
    filter.newest.reset();
    while (!g_stopFollowing) {
        CheckOutput();
        SleepBetweenPolls();
        if (g_stopFollowing) break;
        if (!store || !store->StillCurrent()) {
            // The store was replaced or removed: follow the one at the path now.
            store.reset();
            try {
                store = StoreAdmin::Open(directory, OpenMode::kReadOnly);
            } catch (const EventLogError& e) {
                if (e.Code() == kErrorNotFound) continue;
                throw;
            }
            lastId = 0;
        }
        filter.afterId = lastId;
        store->QueryEntries(filter, [&](const Entry& e) {
            writer.Write(e);
            lastId = e.id;
            return !g_stopFollowing;
        });
    }
    CheckOutput();
    return 0;
}

int RunClear(const Options& options, const std::string& name) {
    auto store = OpenForManaging(options);
    const std::u16string log = RequireLog(*store, name);
    const int64_t removed = store->ClearLog(log);
    std::printf("cleared %s from log %s\n", Plural(removed, "entry", "entries").c_str(), DisplayText(log).c_str());
    return 0;
}

int RunRemoveSource(const Options& options, const std::string& name) {
    auto store = OpenForManaging(options);
    const std::u16string source = FromUtf8(name);
    std::u16string stored = source;
    for (const auto& s : store->Sources(std::nullopt))
        if (FoldName(s.name) == FoldName(source)) stored = s.name;
    const std::u16string log = store->RemoveSource(source);
    std::printf("removed source %s from log %s; its entries stay in the log\n", DisplayText(stored).c_str(),
                DisplayText(log).c_str());
    return 0;
}

int RunRemoveLog(const Options& options, const std::string& name) {
    auto store = OpenForManaging(options);
    const std::u16string log = RequireLog(*store, name);
    const std::size_t sources = store->Sources(log).size();
    const int64_t removed = store->RemoveLog(log);
    std::printf("removed log %s with %s and %s\n", DisplayText(log).c_str(),
                Plural(removed, "entry", "entries").c_str(),
                Plural(static_cast<int64_t>(sources), "source", "sources").c_str());
    return 0;
}

// "query" is the default command: it is put in front of the first argument
// that is neither a global option nor a command name.
std::vector<std::string> WithDefaultCommand(int argc, char** argv, const std::vector<std::string>& commands) {
    std::vector<std::string> args(argv, argv + argc);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--store") {
            if (++i == args.size()) return args;  // let the parser report the missing value
            continue;
        }
        if (a.rfind("--store=", 0) == 0) continue;
        if (a == "--help" || a == "-h" || a == "--version") return args;
        if (std::find(commands.begin(), commands.end(), a) != commands.end()) return args;
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(i), "query");
        return args;
    }
    args.push_back("query");
    return args;
}

// The store reports a failed SQL statement as "SQL: SQLite's message (path)".
// Users are told what it means for the store instead of the statement.
std::string Describe(const EventLogError& e) {
    const std::string what = e.what();
    static const char* const kStatements[] = {"SELECT", "PRAGMA", "INSERT", "UPDATE", "DELETE", "BEGIN", "COMMIT"};
    const bool fromStatement = std::any_of(std::begin(kStatements), std::end(kStatements),
                                           [&](const char* keyword) { return what.rfind(keyword, 0) == 0; });
    const std::size_t open = what.rfind(" (");
    const std::size_t colon = open == std::string::npos ? std::string::npos : what.rfind(": ", open);
    if (!fromStatement || colon == std::string::npos || what.back() != ')') return what;
    const std::string path = what.substr(open + 2, what.size() - open - 3);
    const std::string detail = what.substr(colon + 2, open - colon - 2);
    switch (e.Code()) {
        case platform::kErrorEventLogFileCorrupt:
            return "the store is damaged: " + path + " (" + detail + ")";
        case platform::kErrorAccessDenied:
            return "cannot access the store as this user: " + path + " (" + detail + ")";
        default:
            return "cannot use the store " + path + " (" + detail + ")";
    }
}

std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string CountCheck(const std::string& text) {
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    return digits && text.size() < 19 ? std::string() : "expected a number of entries (0 or more), not '" + text + "'";
}

int Main(int argc, char** argv) {
    Options options;
    QueryOptions q;
    std::string logName, sourceName;

    CLI::App app{"Reads and manages the Scribon event-log store (written by libscribon.so).\n"
                 "Without a command, runs 'query'.",
                 kProgram};
    app.set_version_flag("--version", std::string(kProgram) + " " SCRIBON_VERSION " (store schema " +
                                          std::to_string(platform::posix::kSchemaVersion) + ")");
    app.add_option("--store", options.store,
                   "Store directory (default: $SCRIBON_EVENTLOG_DIR, else $XDG_STATE_HOME/scribon, else "
                   "~/.local/state/scribon)")
        ->type_name("DIR")
        ->check([](const std::string& dir) { return dir.empty() ? std::string("empty directory name") : ""; });
    app.require_subcommand(1, 1);
    app.fallthrough();

    auto addOutput = [&](CLI::App* command, std::vector<std::string> formats) {
        command->add_option("-o,--output", options.output, "Output format")
            ->check(CLI::IsMember(formats))
            ->type_name("FORMAT");
    };

    CLI::App* info = app.add_subcommand("info", "Show the store's path, size, schema version and entry counts");
    addOutput(info, {"short", "json"});
    CLI::App* logs = app.add_subcommand("logs", "List logs with their entry counts and first and last times");
    addOutput(logs, {"short", "json", "jsonl"});
    CLI::App* sources = app.add_subcommand("sources", "List sources with their logs");
    CLI::Option* sourcesLog = sources->add_option("LOG", logName, "Only the sources of this log");
    addOutput(sources, {"short", "json", "jsonl"});

    CLI::App* query = app.add_subcommand("query", "Show entries, oldest first (the default command)");
    q.logOpt = query->add_option("-l,--log", q.log, "Only entries of this log")->type_name("LOG");
    q.sourceOpt = query->add_option("-s,--source", q.source, "Only entries written under this source")
                      ->type_name("SOURCE");
    q.sinceOpt = query->add_option("-S,--since", q.since,
                                   "Entries at or after TIME: 2026-12-23T10:00:00Z, '2026-12-23 10:00' (local), "
                                   "-1h, -30m, -2d, today, yesterday, now")
                     ->type_name("TIME");
    q.untilOpt = query->add_option("-U,--until", q.until, "Entries at or before TIME (same forms as --since)")
                     ->type_name("TIME");
    q.grepOpt = query->add_option("-g,--grep", q.grep, "Entries whose message contains TEXT (case-sensitive)")
                    ->type_name("TEXT");
    q.linesOpt = query->add_option("-n,--lines", q.lines, "Only the newest N entries")
                     ->type_name("N")
                     ->check(CountCheck);
    query->add_flag("-r,--reverse", q.reverse, "Newest first");
    q.recordOpt = query->add_option("--record", q.record, "The entry with this record number (per log)")
                      ->type_name("N");
    query->add_flag("-f,--follow", q.follow,
                    "Keep printing new entries as they are written, until interrupted");
    addOutput(query, {"short", "json", "jsonl"});

    CLI::App* clear = app.add_subcommand("clear", "Remove every entry of a log (record numbers keep counting)");
    clear->add_option("LOG", logName, "The log")->required();
    CLI::App* removeSource =
        app.add_subcommand("remove-source", "Unregister a source (its entries stay in its log)");
    removeSource->add_option("SOURCE", sourceName, "The source")->required();
    CLI::App* removeLog = app.add_subcommand("remove-log", "Remove a log with its sources and entries");
    removeLog->add_option("LOG", logName, "The log")->required();

    std::vector<std::string> commands;
    for (const CLI::App* c : app.get_subcommands([](CLI::App*) { return true; })) commands.push_back(c->get_name());
    std::vector<std::string> args = WithDefaultCommand(argc, argv, commands);
    std::vector<char*> argPointers;
    for (auto& a : args) argPointers.push_back(a.data());

    try {
        app.parse(static_cast<int>(argPointers.size()), argPointers.data());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, OneLine(e.what()).c_str());
        return kExitUsage;
    }

    try {
        if (*info) return RunInfo(options);
        if (*logs) return RunLogs(options);
        if (*sources) return RunSources(options, logName, static_cast<bool>(*sourcesLog));
        if (*clear) return RunClear(options, logName);
        if (*removeSource) return RunRemoveSource(options, sourceName);
        if (*removeLog) return RunRemoveLog(options, logName);
        return RunQuery(options, q);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, OneLine(e.what()).c_str());
        return kExitUsage;
    } catch (const EventLogError& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, OneLine(Describe(e)).c_str());
        return kExitFailure;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProgram, OneLine(e.what()).c_str());
        return kExitFailure;
    }
}

}  // namespace
}  // namespace scribon::eventlog

int main(int argc, char** argv) { return scribon::eventlog::Main(argc, argv); }
