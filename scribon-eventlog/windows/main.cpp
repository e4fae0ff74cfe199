// scribon-eventlog.exe: registers Scribon's event sources once, elevated,
// as installers need (a first call of LogInformation by an ordinary user
// cannot write the registry), and lists and removes them. The commands,
// naming rules and result codes are those of the Linux tool.
// clang-format off
#include "platform/windows/event_log_calls.h"  // <windows.h>, before <shellapi.h>
#include <shellapi.h>
// clang-format on

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/event_log.h"
#include "platform/eventlog_rules.h"
#include "platform/text.h"
#include "registry.h"

namespace scribon::eventlog {
namespace {

using platform::EventLogError;
using platform::FromUtf8;
using platform::ToUtf8;

constexpr const char* kProgram = "scribon-eventlog";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Text for the console: UTF-16 straight to a console window, UTF-8 to a
// pipe or a file.
void Print(FILE* stream, const std::string& utf8) {
    HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode;
    if (handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        std::fflush(stream);
        const std::u16string text = FromUtf8(utf8);
        DWORD written;
        WriteConsoleW(handle, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
}

std::string Pad(const std::string& text, std::size_t width) {
    std::size_t units = FromUtf8(text).size();
    return text + std::string(width > units ? width - units : 0, ' ');
}

// Scribon.dll beside this program, which registrations name as their
// message file unless --message-file names another.
std::u16string DefaultMessageFile() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return u"";
        if (length < path.size()) {
            std::u16string self(reinterpret_cast<const char16_t*>(path.data()), length);
            return self.substr(0, self.find_last_of(u"\\/") + 1) + u"Scribon.dll";
        }
        path.resize(path.size() * 2);
    }
}

int RunRegisterSource(const std::string& sourceName, const std::string& logName, const std::string& messageFile) {
    const std::u16string source = FromUtf8(sourceName), log = platform::EffectiveLogName(FromUtf8(logName));
    const std::u16string file = messageFile.empty() ? DefaultMessageFile() : FromUtf8(messageFile);
    wchar_t full[MAX_PATH * 2];
    const DWORD length = GetFullPathNameW(reinterpret_cast<const wchar_t*>(file.c_str()), MAX_PATH * 2, full, nullptr);
    const DWORD attributes = length && length < MAX_PATH * 2 ? GetFileAttributesW(full) : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw std::runtime_error("no message file " + ToUtf8(file) +
                                 ": put scribon-eventlog.exe beside Scribon.dll, or name it with --message-file");
    platform::windows::SetMessageFilePath(std::u16string(reinterpret_cast<const char16_t*>(full), length));
    try {
        const std::optional<windows::SourceInfo> before = windows::FindSource(source);
        platform::SystemEventLog().CreateEventSource(source, log);
        if (before) {
            Print(stdout, "the source " + ToUtf8(before->name) + " is already registered with log " +
                              ToUtf8(before->log) + "\n");
            return 0;
        }
        const std::optional<std::u16string> stored = windows::FindLog(log);
        Print(stdout, "registered source " + ToUtf8(source) + " with log " + ToUtf8(stored.value_or(log)) + "\n");
        return 0;
    } catch (const EventLogError& e) {
        throw EventLogError(e.Code(), std::string("cannot register the source: ") + e.what());
    }
}

int RunRemoveSource(const std::string& sourceName) {
    const windows::SourceInfo removed = windows::RemoveSource(FromUtf8(sourceName));
    Print(stdout, "removed source " + ToUtf8(removed.name) + " from log " + ToUtf8(removed.log) +
                      "; its entries stay in the log\n");
    return 0;
}

int RunRemoveLog(const std::string& logName) {
    const std::u16string log = FromUtf8(logName);
    const std::optional<std::u16string> stored = windows::FindLog(log);
    const std::size_t sources = windows::RemoveLog(log);
    Print(stdout, "removed log " + ToUtf8(stored.value_or(log)) + " with " + std::to_string(sources) +
                      (sources == 1 ? " source" : " sources") + "\n");
    return 0;
}

int RunSources(const std::optional<std::string>& logName) {
    std::optional<std::u16string> log;
    if (logName) log = FromUtf8(*logName);
    const std::vector<windows::SourceInfo> sources = windows::ListSources(log);
    std::size_t width = 6;
    for (const auto& s : sources) width = std::max(width, s.name.size() + 2);
    std::string out = Pad("SOURCE", width) + "LOG\n";
    for (const auto& s : sources) out += Pad(ToUtf8(s.name), width) + ToUtf8(s.log) + "\n";
    Print(stdout, out);
    return 0;
}

int RunLogs() {
    const std::vector<windows::LogInfo> logs = windows::ListLogs();
    std::size_t width = 5;
    for (const auto& l : logs) width = std::max(width, l.name.size() + 2);
    auto number = [](const std::optional<uint32_t>& n) { return n ? std::to_string(*n) : std::string("-"); };
    std::string out = Pad("LOG", width) + "SOURCES  MAXSIZE     RETENTION\n";
    for (const auto& l : logs) {
        std::string sources = std::to_string(l.sources);
        out += Pad(ToUtf8(l.name), width) + std::string(sources.size() < 7 ? 7 - sources.size() : 0, ' ') + sources +
               "  " + Pad(number(l.maxSize), 10) + "  " + number(l.retention) + "\n";
    }
    Print(stdout, out);
    return 0;
}

std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

int Main(std::vector<std::string> args) {
    CLI::App app{"Registers, lists and removes the Windows event log's sources and logs for Scribon.\n"
                 "Registering and removing need administrator rights.",
                 kProgram};
    app.set_version_flag("--version", std::string(kProgram) + " " SCRIBON_VERSION);
    app.require_subcommand(1, 1);

    std::string sourceName, logName, messageFile;
    std::optional<std::string> sourcesLog;
    CLI::App* reg = app.add_subcommand("register-source", "Register a source with a log, creating the log when missing");
    reg->add_option("SOURCE", sourceName, "The source")->required();
    reg->add_option("-l,--log", logName, "The log (default: Application)")->type_name("LOG");
    reg->add_option("--message-file", messageFile, "The message file to register (default: Scribon.dll beside this program)")
        ->type_name("PATH");
    CLI::App* removeSource = app.add_subcommand("remove-source", "Unregister a source (its entries stay in its log)");
    removeSource->add_option("SOURCE", sourceName, "The source")->required();
    CLI::App* removeLog = app.add_subcommand("remove-log", "Remove a log with its sources");
    removeLog->add_option("LOG", logName, "The log")->required();
    CLI::App* sources = app.add_subcommand("sources", "List sources with their logs");
    sources->add_option("LOG", sourcesLog, "Only the sources of this log");
    CLI::App* logs = app.add_subcommand("logs", "List logs with their sources, maximum size and retention");

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        Print(stderr, std::string(kProgram) + ": " + OneLine(e.what()) + " (see --help)\n");
        return kExitUsage;
    }

    try {
        if (*reg) return RunRegisterSource(sourceName, logName, messageFile);
        if (*removeSource) return RunRemoveSource(sourceName);
        if (*removeLog) return RunRemoveLog(logName);
        if (*sources) return RunSources(sourcesLog);
        if (*logs) return RunLogs();
        return kExitUsage;
    } catch (const EventLogError& e) {
        std::string hint;
        if (e.Code() == platform::kErrorAccessDenied) hint = "; run it as administrator";
        Print(stderr, std::string(kProgram) + ": error " + std::to_string(e.Code()) + " (" + platform::ErrorCodeName(e.Code()) +
                          "): " + OneLine(e.what()) + hint + "\n");
        return kExitFailure;
    } catch (const std::exception& e) {
        Print(stderr, std::string(kProgram) + ": " + OneLine(e.what()) + "\n");
        return kExitFailure;
    }
}

}  // namespace
}  // namespace scribon::eventlog

// The arguments as UTF-16, whatever the console's code page, as UTF-8 for
// the parser.
int main() {
    int argc = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!wide) {
        std::fprintf(stderr, "scribon-eventlog: cannot read the command line\n");
        return 2;
    }
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(scribon::platform::ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(wide[i]))));
    LocalFree(wide);
    return scribon::eventlog::Main(std::move(args));
}
