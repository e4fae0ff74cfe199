// limit: a log's maximum size and retention policy, with the Windows event
// log's meaning. The store checks the values and trims the log at once.
#include <stdexcept>

#include "command.h"
#include "platform/eventlog_rules.h"
#include "platform/posix/log_limits.h"

namespace scribon::eventlog {

using platform::EventLogError;
using platform::posix::FormatRetention;
using platform::posix::FormatSize;
using platform::posix::LogLimits;

namespace {

struct LimitOptions {
    std::string log;
    std::string maxSize;
    std::string retention;
    std::string output = "short";
    CLI::Option* maxSizeOption = nullptr;
    CLI::Option* retentionOption = nullptr;
};

// A value the store would refuse is a usage error, told before the store is opened.
template <class Parse, class Check>
int64_t ReadValue(const std::string& option, const std::string& text, Parse parse, Check check) {
    try {
        const int64_t value = parse(text);
        check(value);
        return value;
    } catch (const std::invalid_argument& e) {
        throw UsageError(option + ": " + e.what());
    } catch (const EventLogError& e) {
        throw UsageError(option + ": " + e.what());
    }
}

int RunLimit(const GlobalOptions& globals, const LimitOptions& o) {
    RequireName("log", o.log);
    std::optional<int64_t> maxSize, retention;
    if (*o.maxSizeOption)
        maxSize = ReadValue("--max-size", o.maxSize, platform::posix::ParseSize, platform::posix::CheckMaxSize);
    if (*o.retentionOption)
        retention = ReadValue("--retention", o.retention, platform::posix::ParseRetention,
                              platform::posix::CheckRetention);

    const bool change = maxSize || retention;
    auto store = change ? OpenForManaging(globals) : OpenForReading(globals);
    const std::u16string log = RequireLog(*store, o.log);
    LogLimits limits = store->LimitsOf(log).value_or(LogLimits{});
    int64_t removed = 0;
    int64_t used = 0;
    if (change) {
        if (maxSize) limits.maxSizeBytes = *maxSize;
        if (retention) limits.retentionSeconds = *retention;
        const auto result = store->SetLogLimits(log, limits);
        limits = result.limits;
        used = result.usedBytes;
        removed = result.removed;
    } else {
        for (const auto& l : store->Logs())
            if (l.name == log) used = l.usedBytes;
    }

    if (o.output == "json") {
        JsonValue out = JsonValue::Object();
        out.SetText("log", log)
            .Set("max_size_bytes", JsonValue::Number(limits.maxSizeBytes))
            .Set("retention_seconds", JsonValue::Number(limits.retentionSeconds))
            .Set("used_bytes", JsonValue::Number(used))
            .Set("removed", JsonValue::Number(removed));
        const std::string text = out.Compact() + "\n";
        std::fputs(text.c_str(), stdout);
        CheckOutput();
        return 0;
    }
    std::string text = "log " + DisplayText(log) + ": maximum size " + FormatSize(limits.maxSizeBytes) + ", " +
                       FormatRetention(limits.retentionSeconds) + "; its entries take " + FormatSize(used);
    if (change && removed > 0) text += " (" + Plural(removed, "oldest entry", "oldest entries") + " removed)";
    std::puts(text.c_str());
    if (used > limits.maxSizeBytes)
        std::puts("  the log is over its maximum size and its retention keeps the entries: writing to it fails with"
                  " 1502 (ERROR_LOG_FILE_FULL) until entries may go");
    CheckOutput();
    return 0;
}

}  // namespace

void AddLimitCommand(Commands& commands) {
    auto o = std::make_shared<LimitOptions>();
    CLI::App* limit = commands.Add(
        "limit", "Show or set a log's maximum size and retention (a lower size trims the log at once)",
        [&commands, o] { return RunLimit(commands.Globals(), *o); });
    limit->add_option("LOG", o->log, "The log")->required();
    o->maxSizeOption = limit->add_option("--max-size", o->maxSize,
                                         "Maximum size: 20M, 512K, 1G or bytes; 64K to 4G less one byte")
                           ->type_name("SIZE");
    o->retentionOption =
        limit->add_option("--retention", o->retention,
                          "overwrite (the oldest entries as needed), never (a full log refuses entries), or a"
                          " period such as 7d, 12h, 1h30m (only older entries are overwritten)")
            ->type_name("overwrite|never|DURATION");
    AddOutputOption(limit, o->output, {"short", "json"});
}

}  // namespace scribon::eventlog
