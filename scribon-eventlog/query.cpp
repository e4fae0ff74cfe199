// query: entries that pass the filters, in bounded batches.
//
// Each batch is read in a read transaction of its own and written out only
// after that transaction has ended, so a reader blocked on its output (a
// pager nobody scrolls) holds no snapshot: writers' checkpoints go on and the
// -wal stays small. Memory is bounded by the batch, whatever -n asks for.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "command.h"
#include "platform/eventlog_rules.h"
#include "platform/text.h"
#include "times.h"

namespace scribon::eventlog {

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

namespace {

// How often --follow looks for new entries.
constexpr long kFollowIntervalMs = 200;
// What --follow shows of the past when nothing else selects it, as journalctl -f does.
constexpr int64_t kFollowBacklog = 10;
// A batch ends at whichever comes first.
constexpr std::size_t kBatchEntries = 512;
constexpr std::size_t kBatchBytes = 4 << 20;

struct QueryOptions {
    std::string output = "short";
    std::vector<std::string> logs, sources, hosts, uids;
    std::vector<int64_t> pids;
    std::string since, until, grep, lines, cursorFile;
    int64_t record = 0;
    int64_t afterId = 0;
    bool reverse = false, follow = false, showCursor = false, ignoreCase = false, caseSensitive = false;
    CLI::Option *sinceOpt = nullptr, *untilOpt = nullptr, *grepOpt = nullptr, *linesOpt = nullptr,
                *recordOpt = nullptr, *afterIdOpt = nullptr, *cursorFileOpt = nullptr, *caseSensitiveOpt = nullptr;
};

// -g PATTERN: a PCRE2 regular expression over the message as UTF-8. As in
// journalctl, a pattern without capitals ignores case unless told otherwise.
class MessagePattern {
public:
    MessagePattern(const std::string& pattern, std::optional<bool> caseless) {
        bool ignore = caseless.value_or(std::none_of(pattern.begin(), pattern.end(), [](char c) {
            return c >= 'A' && c <= 'Z';
        }));
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | (ignore ? PCRE2_CASELESS : 0), &error, &offset, nullptr);
        if (!code_) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(error, message, sizeof message);
            throw UsageError("--grep: " + std::string(reinterpret_cast<char*>(message)) + " at offset " +
                             std::to_string(offset) + " of '" + pattern + "'");
        }
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // optional: matching works without it
        match_ = pcre2_match_data_create_from_pattern(code_, nullptr);
        if (!match_) Fail(platform::kErrorNotEnoughMemory, "out of memory");
    }
    ~MessagePattern() {
        pcre2_match_data_free(match_);
        pcre2_code_free(code_);
    }
    MessagePattern(const MessagePattern&) = delete;
    MessagePattern& operator=(const MessagePattern&) = delete;

    bool Matches(const std::u16string& message) const {
        const std::string text = ToUtf8(message);
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match_, nullptr);
        if (rc >= 0) return true;
        if (rc == PCRE2_ERROR_NOMATCH) return false;
        PCRE2_UCHAR error[256];
        pcre2_get_error_message(rc, error, sizeof error);
        Fail(platform::kErrorInvalidParameter, "--grep: " + std::string(reinterpret_cast<char*>(error)));
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_data* match_ = nullptr;
};

// What the store's own filter cannot express: several logs or sources,
// the pattern, process, user and host.
struct Selection {
    std::vector<std::u16string> logKeys, sourceKeys;
    std::vector<int64_t> pids, uids;
    std::vector<std::string> hosts;
    std::unique_ptr<MessagePattern> pattern;

    bool Passes(const Entry& e) const {
        auto has = [](const auto& list, const auto& value) {
            return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
        };
        return has(logKeys, FoldName(e.logName)) && has(sourceKeys, FoldName(e.sourceName)) &&
               has(pids, e.processId) && has(uids, e.userId) && has(hosts, e.hostName) &&
               (!pattern || pattern->Matches(e.message));
    }
};

volatile sig_atomic_t g_stopFollowing = 0;

void OnStopSignal(int) { g_stopFollowing = 1; }

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Writes and reads restart; the wait between polls does not (poll and
    // nanosleep never restart), so a signal ends the wait at once.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Waits between polls. A reader of the output that has gone (a pipe closed
// by `head`, a hung-up terminal) ends following at once: nothing would read
// what comes, and a quiet store would otherwise keep the tool running for ever.
void SleepBetweenPolls() {
    if (g_stopFollowing) return;
    struct pollfd out = {STDOUT_FILENO, 0, 0};
    if (::poll(&out, 1, static_cast<int>(kFollowIntervalMs)) <= 0) return;
    if (out.revents & (POLLERR | POLLHUP)) {
        g_stopFollowing = 1;
        return;
    }
    struct timespec delay = {0, kFollowIntervalMs * 1000000L};  // no output to watch (POLLNVAL)
    ::nanosleep(&delay, nullptr);
}

// The id of the newest entry in the whole store, 0 when it holds none.
int64_t NewestId(StoreAdmin& store) {
    EntryFilter newest;
    newest.newestFirst = true;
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
    filter.newestFirst = true;
    bool found = false;
    store.QueryEntries(filter, [&](const Entry&) {
        found = true;
        return false;
    });
    return found;
}

// Reads the entries with ids in (after, upTo] (upTo 0: no bound) that pass
// the filter and the selection, in batches; visits each batch once its read
// transaction has ended. Returns the last id it looked at.
template <typename VisitBatch>
int64_t ReadForward(StoreAdmin& store, EntryFilter filter, const Selection& selection, int64_t after, int64_t upTo,
                    VisitBatch&& visitBatch) {
    std::vector<Entry> batch;
    for (;;) {
        bool more = false;
        std::size_t bytes = 0;
        filter.afterId = after;
        filter.newestFirst = false;
        store.QueryEntries(filter, [&](const Entry& e) {
            if (upTo && e.id > upTo) return false;
            after = e.id;
            if (!selection.Passes(e)) return true;
            bytes += e.message.size() * 2 + 64;
            batch.push_back(e);
            more = batch.size() >= kBatchEntries || bytes >= kBatchBytes;
            return !more;
        });
        if (!batch.empty()) visitBatch(batch);
        batch.clear();
        if (!more || g_stopFollowing) return after;
    }
}

// The same, newest first, for the entries with ids below before (0: all).
template <typename VisitBatch>
void ReadBackward(StoreAdmin& store, EntryFilter filter, const Selection& selection, int64_t before,
                  int64_t limit, VisitBatch&& visitBatch) {
    std::vector<Entry> batch;
    int64_t seen = 0;
    for (;;) {
        bool more = false;
        std::size_t bytes = 0;
        filter.beforeId = before;
        filter.newestFirst = true;
        store.QueryEntries(filter, [&](const Entry& e) {
            before = e.id;
            if (!selection.Passes(e)) return true;
            bytes += e.message.size() * 2 + 64;
            batch.push_back(e);
            ++seen;
            more = batch.size() >= kBatchEntries || bytes >= kBatchBytes;
            return !more && !(limit && seen >= limit);
        });
        if (!batch.empty()) visitBatch(batch);
        batch.clear();
        if (!more || (limit && seen >= limit)) return;
    }
}

// The id of the oldest of the newest `count` entries in (0, upTo] that pass,
// or 0 when fewer pass. Only ids are kept, whatever count is.
int64_t FirstOfNewest(StoreAdmin& store, EntryFilter filter, const Selection& selection, int64_t upTo,
                      int64_t count) {
    filter.newestFirst = true;
    filter.beforeId = upTo + 1;
    int64_t seen = 0, first = 0;
    store.QueryEntries(filter, [&](const Entry& e) {
        if (!selection.Passes(e)) return true;
        first = e.id;
        return ++seen < count;
    });
    return seen < count ? 0 : first;
}

// Output through $PAGER (else less) when it is a terminal, as journalctl and
// git do. The pager is the user's own command and is run by sh, as they run
// it; no entry text ever reaches its command line.
class Pager {
public:
    void Start() {
        const char* pager = std::getenv("PAGER");
        if (pager && (!*pager || std::strcmp(pager, "cat") == 0)) return;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        std::fflush(stdout);
        pid_ = ::fork();
        if (pid_ < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        if (pid_ == 0) {
            ::dup2(fds[0], STDIN_FILENO);
            // less: quit if one screen, keep colours, no init sequences.
            ::setenv("LESS", "FRX", 0);
            if (pager) ::execl("/bin/sh", "sh", "-c", pager, static_cast<char*>(nullptr));
            ::execlp("less", "less", static_cast<char*>(nullptr));
            ::execlp("more", "more", static_cast<char*>(nullptr));
            // No pager at all: pass the output through.
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0)
                if (::write(STDOUT_FILENO, buffer, static_cast<std::size_t>(n)) != n) break;
            ::_exit(0);
        }
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // Ends the output and waits until the user leaves the pager.
    void Finish() {
        if (pid_ <= 0) return;
        std::fflush(stdout);
        ::close(STDOUT_FILENO);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    ~Pager() { Finish(); }

private:
    pid_t pid_ = -1;
};

// A whole number of 0 or more that fits in 64 bits (CLI11 would read a larger
// one as the largest there is).
bool IsNumber(const std::string& text) {
    return !text.empty() && text.size() < 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A cursor file holds "ID STORE-ID": the id of the last entry shown and the
// store it came from, so that a cursor never skips entries of another store
// (one made anew at the same path starts counting again).
struct Cursor {
    int64_t id = 0;
    std::string storeId;
};

Cursor ReadCursorFile(const std::string& path, bool& exists) {
    std::FILE* f = std::fopen(path.c_str(), "re");
    exists = f != nullptr;
    if (!f) {
        if (errno == ENOENT) return {};
        Fail(platform::kErrorAccessDenied, "cannot read the cursor file " + path + ": " + std::strerror(errno));
    }
    char buffer[128] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    std::string text(buffer, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::size_t space = text.find(' ');
    const std::string id = text.substr(0, space);
    const std::string store = space == std::string::npos ? std::string() : text.substr(space + 1);
    const bool digits = IsNumber(id);
    const bool storeOk = std::all_of(store.begin(), store.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!digits || !storeOk || n == sizeof buffer - 1)
        Fail(platform::kErrorInvalidParameter, "the cursor file " + path + " does not hold a cursor");
    return {std::stoll(id), store};
}

// Replaces the file whole, so an interrupted run leaves the old cursor.
void WriteCursorFile(const std::string& path, int64_t cursor, const std::string& storeId) {
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) Fail(platform::kErrorAccessDenied, "cannot write the cursor file " + path + ": " + std::strerror(errno));
    const std::string text = std::to_string(cursor) + (storeId.empty() ? "" : " " + storeId) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int err = errno;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = written ? errno : err;
        ::unlink(temp.c_str());
        Fail(platform::kErrorAccessDenied, "cannot write the cursor file " + path + ": " + std::strerror(e));
    }
}

int64_t ParseUid(const std::string& text) {
    const bool digits = !text.empty() && text.size() < 11 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) return std::stoll(text);
    const struct passwd* pw = ::getpwnam(text.c_str());
    if (!pw) throw UsageError("--uid: no such user: " + text);
    return static_cast<int64_t>(pw->pw_uid);
}

TimePoint ParseTimeOption(const char* option, const std::string& text, int64_t now) {
    try {
        return ParseTimePoint(text, now);
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string(option) + ": " + e.what());
    }
}

std::unique_ptr<StoreAdmin> OpenOrWait(const GlobalOptions& globals, bool wait) {
    for (;;) {
        try {
            auto store = OpenStoreReadOnly(globals);
            store->CheckCoreTables();
            return store;
        } catch (const EventLogError& e) {
            if (!wait || e.Code() != kErrorNotFound) throw;
        }
        SleepBetweenPolls();
        if (g_stopFollowing) return nullptr;
    }
}

int RunQuery(const GlobalOptions& globals, const QueryOptions& q) {
    const Format format = ParseFormat(q.output);
    if (q.follow && (format == Format::kJson || format == Format::kJsonPretty))
        throw UsageError("--follow writes entries as they come: use --output jsonl or a short form");
    if (q.follow && q.reverse) throw UsageError("--follow and --reverse cannot be combined");
    if (q.showCursor && IsJson(format))
        throw UsageError("--show-cursor: in JSON output each entry's id is its cursor");
    if (*q.afterIdOpt && *q.cursorFileOpt) throw UsageError("--after-id and --cursor-file cannot be combined");
    if (*q.cursorFileOpt && q.cursorFile.empty()) throw UsageError("--cursor-file: empty file name");

    EntryFilter filter;
    const int64_t now = NowMicros();
    if (*q.sinceOpt) filter.sinceMicros = ParseTimeOption("--since", q.since, now).micros;
    // A time given to the second covers that whole second.
    if (*q.untilOpt) filter.untilMicros = ParseTimeOption("--until", q.until, now).LastMicros();
    if (filter.sinceMicros && filter.untilMicros && *filter.sinceMicros > *filter.untilMicros)
        throw UsageError("--since " + q.since + " is later than --until " + q.until);
    if (*q.recordOpt) filter.recordNumber = q.record;
    std::optional<int64_t> lines;
    if (*q.linesOpt && q.lines != "all") lines = std::stoll(q.lines);
    else if (!*q.linesOpt && q.follow && !filter.sinceMicros && !filter.untilMicros && !filter.recordNumber &&
             !*q.afterIdOpt && !*q.cursorFileOpt)
        lines = kFollowBacklog;

    Selection selection;
    if (*q.grepOpt) {
        std::optional<bool> caseless;
        if (q.ignoreCase) caseless = true;
        if (q.caseSensitive) caseless = false;
        selection.pattern = std::make_unique<MessagePattern>(q.grep, caseless);
    }
    selection.pids = q.pids;
    for (const auto& uid : q.uids) selection.uids.push_back(ParseUid(uid));
    selection.hosts = q.hosts;

    int64_t cursor = q.afterId;
    bool cursorFileExists = false;
    Cursor saved;
    if (*q.cursorFileOpt) saved = ReadCursorFile(q.cursorFile, cursorFileExists);

    InstallStopHandlers();
    auto store = OpenOrWait(globals, q.follow);
    if (!store) return 0;
    if (*q.cursorFileOpt)
        cursor = saved.storeId.empty() || saved.storeId == store->StoreId() ? saved.id : 0;
    // One log or source goes to the store's own filter; several are chosen here.
    // Followed names need not exist yet: they are waited for.
    auto nameKeys = [](const std::vector<std::string>& names) {
        std::vector<std::u16string> keys;
        for (const auto& n : names) keys.push_back(FoldName(EffectiveLogName(FromUtf8(n))));
        return keys;
    };
    if (!q.follow) {
        for (const auto& log : q.logs) RequireLog(*store, log);
        for (const auto& source : q.sources)
            // A removed source's entries keep its name and can still be asked for.
            if (!store->SourceExists(FromUtf8(source)) && !EntryFromSourceExists(*store, FromUtf8(source)))
                Fail(kErrorNotFound, "no such source: " + source);
    }
    if (q.logs.size() == 1) filter.logName = FromUtf8(q.logs[0]);
    else selection.logKeys = nameKeys(q.logs);
    if (q.sources.size() == 1) filter.sourceName = FromUtf8(q.sources[0]);
    else
        for (const auto& s : q.sources) selection.sourceKeys.push_back(FoldName(FromUtf8(s)));

    const bool colour = UseColour();
    Pager pager;
    if (!q.follow && !globals.noPager && ::isatty(STDOUT_FILENO)) pager.Start();

    EntryWriter writer(stdout, format, colour);
    int64_t shownCursor = cursor;
    bool shown = false;
    auto writeBatch = [&](const std::vector<Entry>& batch) {
        for (const auto& e : batch) {
            writer.Write(e);
            shownCursor = std::max(shownCursor, e.id);
            shown = true;
        }
        CheckOutput();
    };
    auto finishCursor = [&] {
        if (q.showCursor && (shown || cursor)) std::printf("-- cursor: %lld\n", static_cast<long long>(shownCursor));
        if (*q.cursorFileOpt && (shown || !cursorFileExists)) WriteCursorFile(q.cursorFile, shownCursor, store->StoreId());
    };

    writer.Begin();
    int64_t upTo = NewestId(*store);
    if (upTo > cursor && !(lines && *lines == 0)) {
        if (q.reverse) {
            filter.afterId = cursor;
            ReadBackward(*store, filter, selection, upTo + 1, lines.value_or(0), writeBatch);
        } else {
            int64_t after = cursor;
            if (lines) {
                filter.afterId = cursor;
                after = std::max(cursor, FirstOfNewest(*store, filter, selection, upTo, *lines) - 1);
            }
            ReadForward(*store, filter, selection, after, upTo, writeBatch);
        }
    }
    if (!q.follow) {
        writer.End();
        finishCursor();
        CheckOutput();
        if (filter.recordNumber && writer.Count() == 0)
            Fail(kErrorNotFound, "no entry with record number " + std::to_string(q.record) +
                                     (filter.logName ? " in log " + ToUtf8(*filter.logName) : std::string()));
        pager.Finish();
        return 0;
    }

    // Follow: poll for entries after the last one looked at, until SIGINT or SIGTERM.
    int64_t last = std::max(cursor, upTo);
    if (*q.cursorFileOpt && shown) WriteCursorFile(q.cursorFile, shownCursor, store->StoreId());
    while (!g_stopFollowing) {
        CheckOutput();
        SleepBetweenPolls();
        if (g_stopFollowing) break;
        if (!store || !store->StillCurrent()) {
            // The store was replaced or removed: follow the one at the path now.
            store.reset();
            try {
                store = OpenStoreReadOnly(globals);
                store->CheckCoreTables();
            } catch (const EventLogError& e) {
                if (e.Code() == kErrorNotFound) continue;
                throw;
            }
            // Ids count anew in a new store.
            last = 0;
            shownCursor = 0;
        }
        const bool before = shown;
        shown = false;
        last = ReadForward(*store, filter, selection, last, 0, writeBatch);
        if (*q.cursorFileOpt && shown) WriteCursorFile(q.cursorFile, shownCursor, store->StoreId());
        shown = shown || before;
    }
    CheckOutput();
    return 0;
}

std::string CountCheck(const std::string& text) {
    return text == "all" || IsNumber(text) ? std::string()
                                           : "expected a number of entries (0 or more) or 'all', not '" + text + "'";
}

std::string NumberCheck(const std::string& text) {
    return IsNumber(text) ? std::string() : "expected a whole number (0 or more), not '" + text + "'";
}

}  // namespace

void AddQueryCommand(Commands& commands) {
    auto q = std::make_shared<QueryOptions>();
    CLI::App* query = commands.Add("query", "Show entries, oldest first (the default command)",
                                   [&commands, q] { return RunQuery(commands.Globals(), *q); });
    query->add_option("-l,--log", q->logs, "Only entries of this log (repeat for any of several)")->type_name("LOG");
    query->add_option("-s,--source", q->sources, "Only entries written under this source (repeat for any of several)")
        ->type_name("SOURCE");
    q->sinceOpt = query->add_option("-S,--since", q->since,
                                    "Entries at or after TIME: 2026-12-23T10:00:00Z, '2026-12-23 10:00' (local), "
                                    "10:00, @EPOCH, -1h, '2 hours ago', today, yesterday, now")
                      ->type_name("TIME");
    q->untilOpt = query->add_option("-U,--until", q->until,
                                    "Entries at or before TIME (same forms; a time to the second covers that second)")
                      ->type_name("TIME");
    q->grepOpt = query->add_option("-g,--grep", q->grep,
                                   "Entries whose message matches the regular expression (PCRE2); without capitals "
                                   "it ignores case")
                     ->type_name("PATTERN");
    CLI::Option* ignoreCase = query->add_flag("-i,--ignore-case", q->ignoreCase, "--grep ignores case");
    q->caseSensitiveOpt = query->add_flag("--case-sensitive", q->caseSensitive, "--grep respects case");
    ignoreCase->excludes(q->caseSensitiveOpt);
    q->linesOpt = query->add_option("-n,--lines", q->lines, "Only the newest N entries (all: every one)")
                      ->type_name("N")
                      ->check(CountCheck);
    query->add_flag("-r,--reverse", q->reverse, "Newest first");
    q->recordOpt = query->add_option("--record", q->record, "The entry with this record number (per log)")
                      ->type_name("N")
                      ->check(NumberCheck);
    query->add_option("--pid", q->pids, "Only entries written by this process ID (repeatable)")->type_name("PID");
    query->add_option("--uid", q->uids, "Only entries written by this user (ID or name; repeatable)")->type_name("USER");
    query->add_option("--host", q->hosts, "Only entries written on this host (repeatable)")->type_name("HOST");
    q->afterIdOpt = query->add_option("--after-id", q->afterId, "Only entries after the one with this id (a cursor)")
                        ->type_name("ID")
                        ->check(NumberCheck);
    query->add_flag("--show-cursor", q->showCursor, "After the entries, print the cursor to resume from");
    q->cursorFileOpt = query->add_option("--cursor-file", q->cursorFile,
                                         "Show the entries after the cursor in FILE, then store the new cursor there")
                           ->type_name("FILE");
    query->add_flag("-f,--follow", q->follow, "Keep printing new entries as they are written, until interrupted");
    std::vector<std::string> formats;
    for (const auto& [name, format] : EntryFormats()) formats.push_back(name);
    AddOutputOption(query, q->output, formats);
}

}  // namespace scribon::eventlog
