/*
 * Registers the subcommands and runs the parsed one, and gives them shared helpers to pick and
 * open a store, check names, print and word errors. The global options go through ChooseStore,
 * which yields a directory; OpenForReading and OpenForManaging open it and hand back a store after
 * a check of its core tables. A contradictory command line is thrown as UsageError, while other
 * failures go through Fail. Parsing must be over before RunChosen is called, since it looks at
 * what was parsed.
 */
#include "command.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/eventlog_rules.h"
#include "platform/text.h"
#include "platform/posix/system_service.h"

namespace scribon::eventlog {

using platform::EffectiveLogName;
using platform::EventLogError;
using platform::Fail;
using platform::FromUtf8;
using platform::ToUtf8;
using platform::posix::OpenMode;
using platform::posix::StoreAdmin;

using platform::posix::kSystemSocketPath;
using platform::posix::kSystemStoreDirectory;

// The returned pointer is for adding options; the subcommand itself stays owned by app_.
CLI::App* Commands::Add(const std::string& name, const std::string& description, std::function<int()> run) {
    CLI::App* command = app_.add_subcommand(name, description);
    commands_.emplace_back(command, std::move(run));
    return command;
}

int Commands::RunChosen() {
    // Subcommands are tried in the order they were added, and the first that was parsed decides
    // the exit status.
    for (auto& [command, run] : commands_)
        if (command->parsed()) return run();
    return -1;
}

CLI::Option* AddOutputOption(CLI::App* command, std::string& output, const std::vector<std::string>& formats) {
    std::string names;
    for (const auto& f : formats) names += (names.empty() ? "" : ", ") + f;
    return command->add_option("-o,--output", output, "Output format: " + names)
        ->check(CLI::IsMember(formats))
        ->type_name("FORMAT");
}

// Returns at the first choice that applies, so the order of the tests is the precedence: options
// first, then the environment, then the system's socket, then the per-user default.
StoreChoice ChooseStore(const GlobalOptions& globals) {
    if (!globals.file.empty()) {
        const std::size_t slash = globals.file.find_last_of('/');
        // No slash means the current directory. At least one character is kept, so a file right
        // under the root gives "/" and not an empty path: "/a.db" has its slash at 0 and max(0, 1)
        // keeps 1.
        return {slash == std::string::npos ? "." : globals.file.substr(0, std::max<std::size_t>(slash, 1)),
                "--file " + globals.file};
    }
    if (!globals.store.empty()) return {globals.store, "--store"};
    if (globals.system) return {kSystemStoreDirectory, "--system (the system's store)"};
    if (!globals.user.empty()) {
        // The name is looked up, never pasted into a path.
        errno = 0;
        // errno was zeroed just before, so the system's reason is added to the message only when
        // this call set one.
        const struct passwd* pw = ::getpwnam(globals.user.c_str());
        if (!pw) {
            const int err = errno;
            throw UsageError("--user: no such user: " + globals.user + (err ? std::string(" (") + std::strerror(err) + ")" : ""));
        }
        // The home directory becomes the front of a path; a relative one would make the store
        // depend on the current directory.
        if (!pw->pw_dir || pw->pw_dir[0] != '/')
            Fail(platform::kErrorNotFound, "the user " + globals.user + " has no home directory");
        return {std::string(pw->pw_dir) + "/.local/state/scribon", "--user " + globals.user + " (that user's default store)"};
    }
    // The store the library would write to, chosen as it chooses.
    const char* dir = std::getenv(platform::posix::kDirectoryEnvironmentVariable);
    // A variable that is set but empty counts as unset, here and for the socket below.
    if (dir && *dir) return {dir, "$SCRIBON_EVENTLOG_DIR"};
    const char* socket = std::getenv(platform::posix::kSocketEnvironmentVariable);
    if (socket && *socket) {
        if (std::string(socket) != kSystemSocketPath)
            throw UsageError(std::string("$SCRIBON_EVENTLOG_SOCKET sends entries to the service at ") + socket +
                             ", whose store this tool cannot know: give it with --store DIR");
        return {kSystemStoreDirectory, "$SCRIBON_EVENTLOG_SOCKET (the system's service)"};
    }
    struct stat st;
    // Existence is the whole test: lstat looks at the path itself without following a link, and no
    // connection is tried.
    if (::lstat(kSystemSocketPath, &st) == 0)
        return {kSystemStoreDirectory, std::string("the system's service (") + kSystemSocketPath + " exists)"};
    const char* state = std::getenv("XDG_STATE_HOME");
    // Both returns take the directory from ResolveStoreDirectory and differ only in the reason.
    if (state && state[0] == '/') return {platform::posix::ResolveStoreDirectory(), "$XDG_STATE_HOME"};
    return {platform::posix::ResolveStoreDirectory(), "the per-user default ($HOME/.local/state/scribon)"};
}

std::unique_ptr<StoreAdmin> OpenStoreReadOnly(const GlobalOptions& globals) {
    if (!globals.file.empty()) {
        try {
            return StoreAdmin::OpenFile(globals.file);
        } catch (const EventLogError& e) {
            // The store code names the file's directory; the user named the file.
            if (e.Code() == platform::kErrorNotFound) Fail(platform::kErrorNotFound, "no such store file: " + globals.file);
            // Rethrown unchanged, so that Describe can still use its code and statement parts.
            throw;
        }
    }
    return StoreAdmin::Open(ChooseStore(globals).directory, OpenMode::kReadOnly);
}

std::unique_ptr<StoreAdmin> OpenForReading(const GlobalOptions& globals) {
    auto store = OpenStoreReadOnly(globals);
    store->CheckCoreTables();
    return store;
}

std::unique_ptr<StoreAdmin> OpenForManaging(const GlobalOptions& globals) {
    if (!globals.file.empty()) throw UsageError("--file reads a store file; it cannot be changed");
    const std::string directory = ChooseStore(globals).directory;
    // This store is a temporary, destroyed at the end of the statement, so it is gone before the
    // read-write open below.
    StoreAdmin::Open(directory, OpenMode::kReadOnly)->CheckCoreTables();
    return StoreAdmin::Open(directory, OpenMode::kReadWrite);
}

std::u16string RequireName(const std::string& what, const std::string& name) {
    if (name.empty()) throw UsageError("the " + what + " name is empty");
    return FromUtf8(name);
}

// Logs() would count every entry; the log's sources carry its name for the
// price of an index lookup.
std::optional<std::u16string> StoredLogName(StoreAdmin& store, const std::u16string& name) {
    if (!store.LogExists(name)) return std::nullopt;
    const auto sources = store.Sources(name);
    // A log without sources offers no stored spelling here, so the caller's name is used in its
    // effective form.
    return sources.empty() ? EffectiveLogName(name) : sources.front().logName;
}

std::u16string RequireLog(StoreAdmin& store, const std::string& name) {
    auto stored = StoredLogName(store, FromUtf8(name));
    if (!stored) Fail(platform::kErrorNotFound, "no such log: " + ToUtf8(EffectiveLogName(FromUtf8(name))));
    return *stored;
}

bool UseColour() {
    const char* noColour = std::getenv("NO_COLOR");
    return ::isatty(STDOUT_FILENO) && !(noColour && *noColour);
}

std::string Plural(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void CheckOutput() {
    errno = 0;
    // fflush catches what is still buffered, ferror a write that failed earlier. In the second
    // case errno may still be 0, and the text falls back to "write error".
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        Fail(platform::kErrorEventLogCantStart,
             std::string("cannot write the output: ") + (errno ? std::strerror(errno) : "write error"));
}

void PrintTable(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& rightAligned) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length, so widths grows to the longest one.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Both passes measure with DisplayWidth, which keeps this unsigned subtraction from
            // going below zero. In a column 5 wide, "42" gets three spaces.
            const std::string pad(widths[i] - DisplayWidth(row[i]), ' ');
            // Each row ends at its own last cell, without trailing spaces. A right-aligned last
            // cell still gets its padding in front.
            const bool last = i + 1 == row.size();
            if (i < rightAligned.size() && rightAligned[i]) line += pad + row[i];
            else line += last ? row[i] : row[i] + pad;
            if (!last) line += "  ";
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
}

// A failed SQL statement of the store comes with its parts apart. Users are
// told what it means for the store instead of the statement.
std::string Describe(const EventLogError& e) {
    if (e.Statement().empty()) return e.what();
    const std::string& path = e.Path();
    const std::string& detail = e.Detail();
    switch (e.Code()) {
        case platform::kErrorEventLogFileCorrupt:
            return "the store is damaged: " + path + " (" + detail + ")";
        case platform::kErrorAccessDenied:
            return "cannot access the store as this user: " + path + " (" + detail + ")";
        default:
            return "cannot use the store " + path + " (" + detail + ")";
    }
}

}  // namespace scribon::eventlog
