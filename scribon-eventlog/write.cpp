// write and register-source: what logger(1), eventcreate and Write-EventLog
// do, from a shell. write goes through libscribon.so's LogInformation, so an
// entry written here is exactly what a program's call writes.
#include <cstdio>
#include <cstdlib>

#include "command.h"
#include "platform/eventlog_rules.h"
#include "platform/text.h"
#include "platform/posix/system_service.h"
#include "scribon.h"

namespace scribon::eventlog {

using platform::EventLogError;
using platform::FromUtf8;
using platform::ToUtf8;

namespace {

// The most bytes of UTF-8 a message the library accepts can take (every unit
// is at most three bytes); anything longer is refused without reading on.
constexpr std::size_t kMaxMessageBytes = platform::kMaxMessageUnits * 3;

const char* CodeMeaning(int32_t code) {
    switch (code) {
        case SCRIBON_ERROR_ACCESS_DENIED: return "the store cannot be read or written by this user";
        case SCRIBON_ERROR_NOT_ENOUGH_MEMORY: return "out of memory";
        case SCRIBON_ERROR_INVALID_PARAMETER: return "empty source name, or a message longer than 31,839 units";
        case SCRIBON_ERROR_DISK_FULL: return "no space left for the entry";
        case SCRIBON_ERROR_INVALID_NAME: return "a source or log name the naming rules refuse";
        case SCRIBON_ERROR_ALREADY_EXISTS:
            return "the source is registered with another log, or a source and a log would share a name";
        case SCRIBON_ERROR_INTERNAL_ERROR: return "an unexpected internal failure";
        case SCRIBON_ERROR_EVENTLOG_FILE_CORRUPT: return "the store is damaged or is not an event-log store";
        case SCRIBON_ERROR_EVENTLOG_CANT_START: return "the store cannot be opened or created";
        case SCRIBON_ERROR_LOG_FILE_FULL: return "the log is full and its retention lets no entry go";
        default: return "unknown code";
    }
}

std::string CodeText(int32_t code) {
    return "error " + std::to_string(code) + " (" + platform::ErrorCodeName(static_cast<uint32_t>(code)) + ")";
}

struct WriteOptions {
    std::string source, log;
    std::vector<std::string> message;
    bool lines = false;
};

// The library finds the store itself, as for any program; --store and
// --system choose for it. Another user's store is written as that user.
void PointLibraryAtStore(const GlobalOptions& globals) {
    if (!globals.file.empty()) throw UsageError("--file reads a store file; it cannot be written to");
    if (!globals.user.empty())
        throw UsageError("--user: write as that user instead (runuser -u " + globals.user +
                         " -- scribon-eventlog write ...)");
    if (!globals.store.empty()) {
        ::setenv(platform::posix::kDirectoryEnvironmentVariable, globals.store.c_str(), 1);
        ::unsetenv(platform::posix::kSocketEnvironmentVariable);
    } else if (globals.system) {
        ::setenv(platform::posix::kSocketEnvironmentVariable, platform::posix::kSystemSocketPath, 1);
        ::unsetenv(platform::posix::kDirectoryEnvironmentVariable);
    }
}

void WriteOne(const WriteOptions& o, const std::string& utf8, const std::string& where) {
    // The library takes NUL-terminated text: the rest of the message would be lost.
    if (utf8.find('\0') != std::string::npos)
        throw std::runtime_error("cannot write the entry" + where +
                                 ": the message holds a NUL character, which an entry cannot carry");
    const std::u16string source = FromUtf8(o.source), log = FromUtf8(o.log), message = FromUtf8(utf8);
    const int32_t rc = LogInformation(0, 0, 0, source.c_str(), message.c_str(), log.c_str());
    if (rc != SCRIBON_OK)
        throw std::runtime_error("cannot write the entry" + where + ": " + CodeText(rc) + ": " + CodeMeaning(rc));
}

// Reads standard input up to a newline or the end. The newline ending the
// line (or, for the whole input, its last one) is dropped with a \r before
// it. False at the end of input with nothing read.
bool ReadLine(std::string& line, bool wholeInput, bool& tooLong) {
    line.clear();
    tooLong = false;
    int c;
    bool any = false, newline = false;
    while ((c = std::getchar()) != EOF) {
        any = true;
        if (c == '\n' && !wholeInput) {
            newline = true;
            break;
        }
        if (line.size() > kMaxMessageBytes) {
            tooLong = true;  // keep reading to the end of the line, keep nothing
            continue;
        }
        line += static_cast<char>(c);
    }
    if (std::ferror(stdin)) throw std::runtime_error("cannot read standard input");
    if (wholeInput && !line.empty() && line.back() == '\n') {
        line.pop_back();
        newline = true;
    }
    if (newline && !line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

int RunWrite(const GlobalOptions& globals, const WriteOptions& o) {
    PointLibraryAtStore(globals);
    if (!o.message.empty()) {
        if (o.lines) throw UsageError("--lines reads standard input: give no MESSAGE with it");
        std::string text;
        for (const auto& word : o.message) text += (text.empty() ? "" : " ") + word;
        WriteOne(o, text, "");
        return 0;
    }
    std::string line;
    bool tooLong = false;
    if (!o.lines) {
        ReadLine(line, true, tooLong);
        if (tooLong) WriteOne(o, std::string(kMaxMessageBytes + 1, 'x'), "");  // the library's refusal
        WriteOne(o, line, "");
        return 0;
    }
    for (int64_t number = 1; ReadLine(line, false, tooLong); ++number) {
        const std::string where = " from line " + std::to_string(number);
        if (tooLong) WriteOne(o, std::string(kMaxMessageBytes + 1, 'x'), where);
        WriteOne(o, line, where);
    }
    return 0;
}

int RunRegisterSource(const GlobalOptions& globals, const std::string& sourceName, const std::string& logName) {
    const std::u16string source = FromUtf8(sourceName), log = platform::EffectiveLogName(FromUtf8(logName));
    if (!globals.file.empty()) throw UsageError("--file reads a store file; it cannot be changed");
    if (!globals.user.empty() || globals.system)
        throw UsageError(std::string(globals.system ? "--system" : "--user") +
                         ": register-source changes a store directly; run it as the store's owner (for the system's "
                         "store, write through the service, which registers as it writes)");
    try {
        // The library's one export always writes an entry; registering alone
        // uses the store's registration, which applies the same rules.
        auto store = platform::posix::StoreAdmin::Open(ChooseStore(globals).directory,
                                                            platform::posix::OpenMode::kReadWrite);
        std::optional<platform::posix::SourceSummary> registered;
        if (store->SourceExists(source))
            for (const auto& s : store->Sources(std::nullopt))
                if (platform::SameName(s.name, source)) registered = s;
        store->RegisterSource(source, log);
        if (registered) {
            std::printf("the source %s is already registered with log %s\n", DisplayText(registered->name).c_str(),
                        DisplayText(registered->logName).c_str());
            return 0;
        }
        std::optional<std::u16string> stored = StoredLogName(*store, log);
        std::printf("registered source %s with log %s\n", DisplayText(source).c_str(),
                    DisplayText(stored.value_or(log)).c_str());
        return 0;
    } catch (const EventLogError& e) {
        throw std::runtime_error("cannot register the source: " + CodeText(static_cast<int32_t>(e.Code())) + ": " +
                                 Describe(e));
    }
}

}  // namespace

void AddWriteCommands(Commands& commands) {
    auto o = std::make_shared<WriteOptions>();
    CLI::App* write = commands.Add("write", "Write an entry through libscribon.so, as logger(1) does",
                                   [&commands, o] { return RunWrite(commands.Globals(), *o); });
    write->add_option("-s,--source", o->source, "The source to write under (registered when needed)")
        ->type_name("SOURCE")
        ->required();
    write->add_option("-l,--log", o->log, "The log to register a new source with (default: Application)")
        ->type_name("LOG");
    write->add_flag("--lines", o->lines, "One entry per line of standard input");
    write->add_option("MESSAGE", o->message, "The message (its words joined by spaces); without it, standard input");

    struct RegisterOptions {
        std::string source, log;
    };
    auto r = std::make_shared<RegisterOptions>();
    CLI::App* reg = commands.Add("register-source", "Register a source with a log without writing an entry",
                                 [&commands, r] { return RunRegisterSource(commands.Globals(), r->source, r->log); });
    reg->add_option("SOURCE", r->source, "The source")->required();
    reg->add_option("-l,--log", r->log, "The log (created when missing; default: Application)")->type_name("LOG");
}

}  // namespace scribon::eventlog
