// What every subcommand of scribon-eventlog shares: the global options, the
// registration point, and the helpers that open the store and report.
//
// To add a subcommand: write a file with a function
//     void AddNameCommand(Commands& commands);
// that calls commands.Add(...) with the subcommand's options and what runs
// it, declare the function below, and list it in kCommandTable in main.cpp.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/error.h"
#include "output.h"
#include "platform/posix/store_admin.h"

namespace scribon::eventlog {

inline constexpr const char* kProgram = "scribon-eventlog";
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A command line that parsed but asks for something contradictory (exit 2).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Options that come before the subcommand.
struct GlobalOptions {
    std::string store;   // --store DIR
    std::string user;    // --user NAME
    std::string file;    // --file FILE: a store file read on its own (an export)
    bool system = false;  // --system
    bool utc = false;     // --utc
    bool noPager = false;  // --no-pager
};

// Which store the tool reads, and why that one.
struct StoreChoice {
    std::string directory;
    std::string reason;  // "--store", "$SCRIBON_EVENTLOG_DIR", ...
};

class Commands {
public:
    Commands(CLI::App& app, GlobalOptions& globals) : app_(app), globals_(globals) {}
    // Adds a subcommand; run is called with the global options when it is
    // the one chosen, and returns the exit status.
    CLI::App* Add(const std::string& name, const std::string& description, std::function<int()> run);
    const GlobalOptions& Globals() const { return globals_; }
    // Runs the chosen subcommand; -1 when none was chosen.
    int RunChosen();

private:
    CLI::App& app_;
    GlobalOptions& globals_;
    std::vector<std::pair<CLI::App*, std::function<int()>>> commands_;
};

// The subcommands, one function per file.
void AddQueryCommand(Commands& commands);
void AddInfoCommand(Commands& commands);
void AddLogsCommand(Commands& commands);
void AddSourcesCommand(Commands& commands);
void AddManageCommands(Commands& commands);   // clear, remove-source, remove-log
void AddWriteCommands(Commands& commands);    // write, register-source
void AddForwardCommand(Commands& commands);   // forward (forward_command.cpp)
void AddVerifyCommand(Commands& commands);
void AddExportCommand(Commands& commands);
void AddLimitCommand(Commands& commands);

// -o FORMAT with the given names.
CLI::Option* AddOutputOption(CLI::App* command, std::string& output, const std::vector<std::string>& formats);

StoreChoice ChooseStore(const GlobalOptions& globals);
std::unique_ptr<platform::posix::StoreAdmin> OpenForReading(const GlobalOptions& globals);
// The same without the check of the core tables (see OpenForReading).
std::unique_ptr<platform::posix::StoreAdmin> OpenStoreReadOnly(const GlobalOptions& globals);
// Management never creates a store: the read-only open fails cleanly on a
// missing or damaged one before anything is opened for writing.
std::unique_ptr<platform::posix::StoreAdmin> OpenForManaging(const GlobalOptions& globals);

// Refuses an empty log or source name for management (a script's unset
// variable must not stand for Application).
std::u16string RequireName(const std::string& what, const std::string& name);
// The stored spelling of a log name, or nullopt.
std::optional<std::u16string> StoredLogName(platform::posix::StoreAdmin& store, const std::u16string& name);
std::u16string RequireLog(platform::posix::StoreAdmin& store, const std::string& name);

bool UseColour();
std::string Plural(int64_t n, const char* one, const char* many);
// Flushes standard output and fails (1501, with the reason) if anything
// written to it was lost.
void CheckOutput();
// Prints rows as columns padded to the widest cell; the last column is not padded.
void PrintTable(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& rightAligned);

// A failure as the user is told it, in the terms of the store.
std::string Describe(const platform::EventLogError& e);

}  // namespace scribon::eventlog
