// scribon-eventlog: reads and manages the event-log store that libscribon.so
// writes. It reaches the store only through the library's own store code,
// and writes entries through the library itself.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "command.h"
#include "platform/eventlog_rules.h"

namespace scribon::eventlog {
namespace {

using platform::EventLogError;

// Every subcommand, in the order --help lists them.
constexpr void (*kCommandTable[])(Commands&) = {
    AddQueryCommand, AddInfoCommand, AddLogsCommand, AddSourcesCommand, AddManageCommands, AddLimitCommand,
    AddWriteCommands, AddForwardCommand, AddVerifyCommand, AddExportCommand,
};

// Global options that take a value, and global flags.
const char* const kGlobalValueOptions[] = {"--store", "--user", "--file"};
const char* const kGlobalFlags[] = {"--system", "--utc", "--no-pager"};

std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string UnknownCommand(const std::string& word, const std::vector<std::string>& commands) {
    std::string best;
    std::size_t bestDistance = 3;
    for (const auto& c : commands) {
        const std::size_t d = EditDistance(word, c);
        if (d < bestDistance) {
            bestDistance = d;
            best = c;
        }
    }
    return "unknown command '" + word + "'" + (best.empty() ? "" : " (did you mean '" + best + "'?)");
}

// "query" is the default command: it is put in front of the first argument
// that is neither a global option nor a command name. A word that is no
// command is reported as such (query takes no words).
std::vector<std::string> WithDefaultCommand(int argc, char** argv, const std::vector<std::string>& commands) {
    std::vector<std::string> args(argv, argv + argc);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool global = false;
        for (const char* option : kGlobalValueOptions) {
            const std::string prefix = std::string(option) + "=";
            if (a == option) {
                if (i + 1 == args.size()) return args;  // let the parser report the missing value
                if (args[i + 1].empty()) throw UsageError(a + (a == "--store" ? ": empty directory name" : ": empty name"));
                ++i;
                global = true;
            } else if (a.rfind(prefix, 0) == 0) {
                if (a.size() == prefix.size())
                    throw UsageError(std::string(option) + (a == "--store=" ? ": empty directory name" : ": empty name"));
                global = true;
            }
        }
        if (global || std::find(std::begin(kGlobalFlags), std::end(kGlobalFlags), a) != std::end(kGlobalFlags))
            continue;
        if (a == "--help" || a == "-h" || a == "--version") return args;
        if (std::find(commands.begin(), commands.end(), a) != commands.end()) return args;
        if (a.empty() || a[0] != '-') throw UsageError(UnknownCommand(a, commands));
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(i), "query");
        return args;
    }
    args.push_back("query");
    return args;
}

// Messages from the parser or the store may hold line breaks. They become spaces, and trailing
// ones are dropped, so that text added after the message follows on directly.
std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

int Fails(int status, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", kProgram, OneLine(message).c_str());
    return status;
}

int Main(int argc, char** argv) {
    GlobalOptions globals;
    CLI::App app{"Reads and manages the Scribon event-log store (written by libscribon.so).\n"
                 "Without a command, runs 'query'.",
                 kProgram};
    app.set_version_flag("--version", std::string(kProgram) + " " SCRIBON_VERSION " (store schema " +
                                          std::to_string(platform::posix::kSchemaVersion) + ")");
    app.add_option("--store", globals.store,
                   "Store directory (default: $SCRIBON_EVENTLOG_DIR, else $XDG_STATE_HOME/scribon, else "
                   "~/.local/state/scribon)")
        ->type_name("DIR");
    CLI::Option* user = app.add_option("--user", globals.user, "Another user's per-user store (as root)")
                            ->type_name("NAME");
    CLI::Option* system = app.add_flag("--system", globals.system, "The system's store (kept by scribon-eventlogd)");
    CLI::Option* file = app.add_option("--file", globals.file, "Read a store file on its own, such as an export")
                            ->type_name("FILE");
    CLI::Option* store = app.get_option("--store");
    user->excludes(system);
    for (CLI::Option* other : {store, user, system}) file->excludes(other);
    store->excludes(user);
    store->excludes(system);
    app.add_flag("--utc", globals.utc, "Show and read times in UTC instead of local time");
    app.add_flag("--no-pager", globals.noPager, "Do not page the output on a terminal");
    app.require_subcommand(1, 1);
    app.fallthrough();
    Commands commands(app, globals);
    for (auto add : kCommandTable) add(commands);
    // After the subcommands, which would take it over otherwise.
    app.footer(
        "Common query options (scribon-eventlog query --help lists all):\n"
        "  -l, --log LOG         entries of this log (repeatable)\n"
        "  -s, --source SOURCE   entries written under this source (repeatable)\n"
        "  -S, --since TIME      entries at or after TIME; -U, --until TIME at or before\n"
        "  -g, --grep PATTERN    messages matching a regular expression\n"
        "  -n, --lines N         only the newest N entries (all: every one)\n"
        "  -r, --reverse         newest first\n"
        "  -f, --follow          keep printing new entries\n"
        "  -o, --output FORMAT   short, short-precise, short-iso, short-full, cat, json, json-pretty, jsonl\n"
        "  --after-id ID, --show-cursor, --cursor-file FILE   resume where a script stopped\n"
        "See man scribon-eventlog.");


    std::vector<std::string> names;
    for (const CLI::App* c : app.get_subcommands([](CLI::App*) { return true; })) names.push_back(c->get_name());
    std::vector<std::string> args;
    try {
        args = WithDefaultCommand(argc, argv, names);
    } catch (const UsageError& e) {
        return Fails(kExitUsage, std::string(e.what()) + " (see --help)");
    }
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
        return Fails(kExitUsage, std::string(e.what()) + " (see --help)");
    }
    if (globals.utc) {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }

    // The one place where failures become what the user sees.
    try {
        const int status = commands.RunChosen();
        CheckOutput();
        return status;
    } catch (const UsageError& e) {
        return Fails(kExitUsage, e.what());
    } catch (const EventLogError& e) {
        return Fails(kExitFailure, Describe(e));
    } catch (const std::exception& e) {
        return Fails(kExitFailure, e.what());
    }
}

}  // namespace
}  // namespace scribon::eventlog

int main(int argc, char** argv) { return scribon::eventlog::Main(argc, argv); }
