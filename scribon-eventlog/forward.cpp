/*
 * Ships the entries of a store to a collector in batches and keeps a cursor of how far it got. Run
 * loops over Collect, which reads and formats the entries after the cursor, then the transport's
 * Send and Confirm, then Commit, which moves the cursor; a failed batch is therefore collected
 * again from the same place. Gaps in record numbers, seen in Collect or CheckRemovals, count as
 * removed entries and shape the exit status. The signal handler shares a flag and a pipe with the
 * loop, so it is installed before the first wait.
 */
#include "forward.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>

#include "forward_cursor.h"
#include "forward_message.h"
#include "forward_store.h"
#include "forward_transport.h"
#include "platform/error.h"
#include "platform/eventlog_rules.h"
#include "platform/text.h"

namespace scribon::eventlog::forward {
namespace {

using platform::EventLogError;
using platform::FoldName;
using platform::ToUtf8;
using platform::posix::Entry;

// How long --follow sleeps when no change of the store is signalled.
constexpr int kIdlePollMs = 1000;
// Retry delays after a failed delivery.
constexpr int kFirstRetryMs = 250;
constexpr int kLongestRetryMs = 30000;
// How often --follow checks for logs cleared while no entries arrive.
constexpr int64_t kRemovalCheckMs = 10000;
// A batch ends at this many bytes of messages even before batchEntries.
constexpr std::size_t kBatchBytes = 8 << 20;

// The handler writes to this pipe and poll watches its read end, so a signal that comes just
// before a poll still ends it. The byte is not read back: later polls then return at once too.
int g_stopPipe[2] = {-1, -1};
static_assert(std::is_same_v<sig_atomic_t, int>, "the stop flag is also librelp's int flag");
volatile sig_atomic_t g_stop = 0;

void OnStop(int) {
    g_stop = 1;
    if (g_stopPipe[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] ssize_t n = ::write(g_stopPipe[1], &c, 1);
    }
}

void InstallStopHandlers() {
    // O_NONBLOCK keeps the write in the handler from blocking on a full pipe. A second call keeps
    // the existing pipe.
    if (g_stopPipe[0] < 0 && ::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("cannot create a pipe");
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Without this, writing to a connection the collector has closed would kill the process; now
    // the write fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);
}

// For measuring spans only: this clock does not jump when the system time is set. 5 s and
// 250,000,000 ns give 5250.
int64_t MonotonicMs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Report(const std::string& text) { std::fprintf(stderr, "scribon-eventlog: forward: %s\n", text.c_str()); }

std::string Quoted(const std::u16string& name) { return "\"" + ToUtf8(name) + "\""; }

std::string Entries(int64_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

std::string WereRemoved(int64_t n) {
    return n == 1 ? " was removed before it was forwarded" : " were removed before they were forwarded";
}

// Wakes --follow when the store's files change, when a stop signal arrives,
// or after a timeout.
class Waiter {
public:
    // A failed watch is not an error: fd_ is then -1 and Wait falls back to its timeout.
    explicit Waiter(const std::string& directory) {
        fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0 &&
            ::inotify_add_watch(fd_, directory.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_CLOSE_WRITE) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Waiter() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Waits for a change of the store (when watching) or a stop signal.
    void Wait(int timeoutMs, bool watchStore) {
        // poll skips a negative descriptor, so -1 serves both for a failed watch and for a wait
        // that must ignore the store.
        struct pollfd p[2] = {{g_stopPipe[0], POLLIN, 0}, {watchStore ? fd_ : -1, POLLIN, 0}};
        if (!g_stop) ::poll(p, 2, timeoutMs);
        Drain();
    }
    // Forgets the changes seen so far.
    void Drain() {
        char buf[4096];
        // The descriptor is non-blocking, so read ends the loop once the queue is empty. What the
        // events say is not looked at.
        if (fd_ >= 0)
            while (::read(fd_, buf, sizeof buf) > 0) {
            }
    }

private:
    int fd_ = -1;
};

// What one pass found, not yet in effect: next is the cursor as it will be after the batch, and
// counts and reports are taken over only in Commit. A batch dropped after a failed delivery is
// thus not counted or reported twice.
struct Batch {
    std::vector<std::string> messages;
    Cursor next;
    // Entries read, including those the filters left out, so messages can be empty while this is
    // not 0.
    int64_t examined = 0;
    int64_t removed = 0;
    int64_t truncated = 0;
    std::vector<std::string> reports;
};

class Forwarder {
public:
    Forwarder(const std::string& directory, const ForwardOptions& options) : directory_(directory), options_(options) {
        destination_ = ParseDestination(options.to);
        // Collect looks names up in folded form, so the sets must hold them folded too. An empty
        // set means no filter.
        for (const auto& log : options.logs) logs_.insert(FoldName(platform::EffectiveLogName(platform::FromUtf8(log))));
        for (const auto& source : options.sources) sources_.insert(FoldName(platform::FromUtf8(source)));
        TransportOptions t;
        t.timeoutSeconds = options.timeoutSeconds;
        t.maxDatagramBytes = options.maxDatagramBytes;
        // The transport gets the address of the handler's own flag, which is why its type is
        // pinned above.
        t.stop = &g_stop;
        t.batchEntries = std::max<std::size_t>(options.batchEntries, 1);
        t.tls.caFile = options.caFile.empty() ? kDefaultCaFile : options.caFile;
        t.tls.certFile = options.certFile;
        t.tls.keyFile = options.keyFile;
        t.tls.peerNames = options.peerNames;
        if (t.tls.peerNames.empty()) t.tls.peerNames.push_back(destination_.host);
        transport_ = MakeTransport(destination_, t);
        if (!options.cursorFile.empty()) {
            cursorFile_ = std::make_unique<CursorFile>(options.cursorFile);
            try {
                // No loaded cursor leaves haveCursor_ false, and the run starts from a default
                // one.
                if (auto loaded = cursorFile_->Load()) {
                    cursor_ = *loaded;
                    haveCursor_ = true;
                }
            } catch (const CursorError& e) {
                throw std::runtime_error("the cursor file " + options.cursorFile + " is damaged (" + e.what() +
                                         "); it was left as it is. Restore it, or remove it to forward the store "
                                         "from its beginning");
            }
        }
    }

    int Run() {
        InstallStopHandlers();
        // False comes only under --follow, when a signal ended the wait for the store, so it is a
        // normal end.
        if (!OpenStore()) return 0;
        int64_t lastRemovalCheck = 0;
        int retryMs = kFirstRetryMs;
        bool failing = false;
        while (!g_stop) {
            if (options_.follow && !store_->StillCurrent()) {
                if (!OpenStore()) break;
                continue;
            }
            // Logs cleared with nothing written since show only in the logs'
            // newest record numbers. They are read before a query, and used
            // when that query finds nothing new (so every record they count
            // was written before it, and absent from it means removed); hence
            // only once the pass before was already idle.
            std::optional<std::map<std::u16string, LogPosition>> snapshot;
            const int64_t now = MonotonicMs();
            const bool checkRemovals = !options_.follow || now - lastRemovalCheck >= kRemovalCheckMs;
            if (idle_ && checkRemovals) snapshot = store_->LastRecords();
            // Drained before the query: a change made while Collect runs stays queued and ends the
            // next Wait at once. Drained after it, the change would be forgotten and its entries
            // would wait for the timeout.
            waiter_->Drain();
            Batch batch = Collect();
            // Tests examined, not messages: a batch whose entries were all filtered out still has
            // to move the cursor.
            if (batch.examined == 0) {
                if (snapshot) {
                    lastRemovalCheck = now;
                    CheckRemovals(*snapshot);
                } else if (!idle_) {
                    // The first empty pass goes round again without waiting, so that the next one
                    // can take a snapshot before its query.
                    idle_ = true;
                    continue;
                }
                if (!options_.follow) break;
                waiter_->Wait(kIdlePollMs, true);
                continue;
            }
            idle_ = false;
            if (!batch.messages.empty()) {
                try {
                    // Nothing is committed until Confirm returns. If either call throws, part of
                    // the batch may have arrived already and is sent again, so the collector can
                    // see an entry twice.
                    for (const auto& m : batch.messages) transport_->Send(m);
                    transport_->Confirm();
                } catch (const TransportError& e) {
                    transport_->Reset();
                    if (g_stop) break;  // stopped while waiting: the batch is sent again next time
                    if (!options_.follow) throw std::runtime_error(e.what());
                    Report(std::string(e.what()) + "; trying again in " + std::to_string(retryMs) + " ms");
                    failing = true;
                    // The store is not watched here, or a busy one would cut each delay short; a
                    // stop signal still ends it.
                    waiter_->Wait(retryMs, false);
                    // Delays run 250, 500, 1000 and so on to 16000 ms, then stay at 30000, as
                    // 32000 is capped.
                    retryMs = std::min(retryMs * 2, kLongestRetryMs);
                    continue;
                }
                if (failing) Report("delivering to " + destination_.url + " again");
                failing = false;
                retryMs = kFirstRetryMs;
            }
            Commit(batch);
        }
        // The order ranks the statuses: a stop gives 1 before removed entries give 3, and those
        // come before truncated ones with 4. Under --follow a stop is the normal end and gives 0.
        if (!options_.follow) {
            if (g_stop) {
                Report("stopped by a signal before the end of the store; the next run goes on from the cursor");
                return 1;
            }
            if (removed_ > 0 || logRemoved_) {
                Report(removed_ > 0 ? "in all, " + Entries(removed_) + WereRemoved(removed_)
                                    : "a log was removed before all its entries were forwarded");
                return kExitEntriesRemoved;
            }
            if (truncated_ > 0) return kExitEntriesTruncated;
        }
        return 0;
    }

private:
    // Opens the store, waiting for it under --follow. False when stopped first.
    bool OpenStore() {
        bool told = false;
        for (;;) {
            try {
                store_ = std::make_unique<EntrySource>(directory_);
                break;
            } catch (const EventLogError& e) {
                // Only a missing store is waited for, and only under --follow. It is tried again
                // each second but reported once.
                if (!options_.follow || e.Code() != platform::kErrorNotFound) throw;
                if (!told) Report(std::string(e.what()) + "; waiting for it");
                told = true;
                struct pollfd p = {g_stopPipe[0], POLLIN, 0};
                ::poll(&p, 1, kIdlePollMs);
                if (g_stop) return false;
            }
        }
        const bool sameStore = cursor_.storeId == store_->StoreId() || cursor_.storeId == store_->FileIdentity();
        // Positions from one store mean nothing in another. Without a cursor file the run may
        // start over; with one it ends, even under --follow, and the file is left alone.
        if (haveCursor_ && !sameStore && !cursorFile_) {
            // Nothing was promised to survive this run: follow the new store from its beginning.
            Report("the store in " + directory_ + " was replaced; forwarding the new one from its beginning");
            cursor_ = Cursor();
        } else if (haveCursor_ && !sameStore)
            throw std::runtime_error("the cursor file " + options_.cursorFile + " belongs to another store (id " +
                                     cursor_.storeId + "; the store in " + directory_ + " has id " +
                                     store_->StoreId() + "); remove it to forward this store from its beginning");
        cursor_.storeId = store_->StoreId();
        // inotify watches the directory itself, not its name, so one that was deleted and made
        // again needs a new watch.
        waiter_ = std::make_unique<Waiter>(directory_);
        idle_ = false;
        if (!options_.follow) {
            // A single run checks the --log names before anything is sent. Under --follow a log
            // may appear later, so an unknown name is no error.
            const auto known = store_->LastRecords();
            for (const auto& log : options_.logs) {
                if (!known.count(FoldName(platform::EffectiveLogName(platform::FromUtf8(log)))))
                    throw EventLogError(platform::kErrorNotFound, "no such log: " + log);
            }
        }
        return true;
    }

    bool LogSelected(const std::u16string& key) const { return logs_.empty() || logs_.count(key) > 0; }

    Batch Collect() {
        Batch b;
        b.next = cursor_;
        std::size_t bytes = 0;
        const std::size_t limit = std::max<std::size_t>(options_.batchEntries, 1);
        const std::size_t maxBytes = transport_->MaxMessageBytes();
        // Caps the work when the filters match little: with 4000 entries to a batch it ends after
        // 64,000 examined, and Commit can save the progress.
        const int64_t examineLimit = static_cast<int64_t>(limit) * 16;
        store_->EntriesAfter(cursor_.lastId, [&](const Entry& e) {
            ++b.examined;
            b.next.lastId = e.id;
            const std::u16string key = FoldName(e.logName);
            if (LogSelected(key)) {
                LogPosition& pos = b.next.logs[key];
                // Record numbers rise within a log, so one at or below the last seen means a new
                // log under the old name. Counting restarts at 0: if record 3 comes after 40,
                // records 1 and 2 are then reported as removed.
                if (e.recordNumber <= pos.lastRecord) {
                    b.reports.push_back("the log " + Quoted(e.logName) +
                                        " was removed and created again: its record numbers started over");
                    logRemoved_ = true;
                    pos.lastRecord = 0;
                }
                // After record 10, record 14 gives a gap of 3, records 11 to 13.
                if (e.recordNumber > pos.lastRecord + 1) {
                    const int64_t gap = e.recordNumber - pos.lastRecord - 1;
                    b.removed += gap;
                    b.reports.push_back(Entries(gap) + " of log " + Quoted(e.logName) + " (records " +
                                        std::to_string(pos.lastRecord + 1) + " to " + std::to_string(e.recordNumber - 1) +
                                        ")" + WereRemoved(gap));
                }
                // The position moves before the source filter is asked; otherwise records of other
                // sources would later look removed.
                pos.name = e.logName;
                pos.lastRecord = e.recordNumber;
                if (sources_.empty() || sources_.count(FoldName(e.sourceName))) {
                    FormattedMessage m;
                    try {
                        m = FormatEntry(e, cursor_.storeId, maxBytes);
                    } catch (const std::length_error& error) {
                        // Not a TransportError, so Run does not retry it and the run ends, even
                        // under --follow.
                        throw std::runtime_error("cannot forward record " + std::to_string(e.recordNumber) + " of log " +
                                                 Quoted(e.logName) + ": " + error.what());
                    }
                    if (m.truncated) {
                        ++b.truncated;
                        b.reports.push_back("record " + std::to_string(e.recordNumber) + " of log " + Quoted(e.logName) +
                                            " (" + std::to_string(e.message.size()) +
                                            " units) was cut to fit a datagram of " + std::to_string(maxBytes) +
                                            " bytes; its SD element says truncated");
                    }
                    if (m.sdBytes > kMaxCollectorSdBytes)
                        b.reports.push_back("record " + std::to_string(e.recordNumber) + " of log " + Quoted(e.logName) +
                                            ": its structured data (" + std::to_string(m.sdBytes) +
                                            " bytes, with the exact units of a message that is not valid UTF-16) is "
                                            "longer than rsyslog keeps in its structured-data property (65,535 "
                                            "bytes); rsyslog's rawmsg property holds it whole");
                    // The size is taken before the move below, which leaves the string's content
                    // unspecified.
                    bytes += m.bytes.size();
                    b.messages.push_back(std::move(m.bytes));
                }
            }
            // False stops the query after this entry, which is already in the batch, so the bytes
            // can pass their limit by part of one message.
            return b.messages.size() < limit && bytes < kBatchBytes && b.examined < examineLimit;
        });
        return b;
    }

    // Logs that lost entries with nothing written since, and logs removed.
    void CheckRemovals(const std::map<std::u16string, LogPosition>& snapshot) {
        Batch b;
        b.next = cursor_;
        for (const auto& [key, now] : snapshot) {
            if (!LogSelected(key)) continue;
            // A selected log the cursor does not know yet gets a position here, so entries lost
            // before any was forwarded are counted too.
            LogPosition& pos = b.next.logs[key];
            if (pos.name.empty()) pos.name = now.name;
            // With the snapshot at 12 and the cursor at 10, records 11 and 12 are gone: a gap of
            // 2. Collect subtracts one more because there the newer record itself was found.
            if (now.lastRecord > pos.lastRecord) {
                const int64_t gap = now.lastRecord - pos.lastRecord;
                b.removed += gap;
                b.reports.push_back(Entries(gap) + " of log " + Quoted(now.name) + " (records " +
                                    std::to_string(pos.lastRecord + 1) + " to " + std::to_string(now.lastRecord) +
                                    ")" + WereRemoved(gap));
                pos.lastRecord = now.lastRecord;
            }
        }
        // Logs the cursor knows but the snapshot lacks are gone. How many entries went with them
        // is unknown, so logRemoved_ is set and removed_ stays as it is. Going on from what erase
        // returns keeps the iterator valid.
        for (auto it = b.next.logs.begin(); it != b.next.logs.end();) {
            if (snapshot.count(it->first)) {
                ++it;
                continue;
            }
            b.reports.push_back("the log " + Quoted(it->second.name) + " was removed; any of its entries after record " +
                                std::to_string(it->second.lastRecord) + " that were not yet forwarded are lost");
            logRemoved_ = true;
            it = b.next.logs.erase(it);
        }
        // With no change there is no commit, so an idle --follow does not rewrite the cursor file
        // at each check.
        if (!b.reports.empty() || !(b.next == cursor_)) Commit(b);
    }

    void Commit(const Batch& b) {
        // Saved before the state in memory moves: if Save throws, neither cursor_ nor the counts
        // have changed.
        if (cursorFile_ && !(b.next == cursor_)) cursorFile_->Save(b.next);
        cursor_ = b.next;
        haveCursor_ = true;
        removed_ += b.removed;
        truncated_ += b.truncated;
        for (const auto& r : b.reports) Report(r);
    }

    std::string directory_;
    // Held by reference, so the options must outlive this object, as they do in RunForward.
    const ForwardOptions& options_;
    Destination destination_;
    std::set<std::u16string> logs_, sources_;
    std::unique_ptr<Transport> transport_;
    std::unique_ptr<CursorFile> cursorFile_;
    std::unique_ptr<EntrySource> store_;
    std::unique_ptr<Waiter> waiter_;
    Cursor cursor_;
    bool haveCursor_ = false;
    // True once a pass found no entry; new entries or a newly opened store clear it.
    bool idle_ = false;
    bool logRemoved_ = false;
    int64_t removed_ = 0;
    int64_t truncated_ = 0;
};

}  // namespace

// Checks the options before a Forwarder exists, so a contradictory command line is refused before
// the cursor file is loaded or a transport made.
int RunForward(const std::string& directory, const ForwardOptions& options) {
    const Destination d = ParseDestination(options.to);
    const bool tls = d.scheme == Scheme::kRelps;
    if (!tls && (!options.caFile.empty() || !options.certFile.empty() || !options.keyFile.empty() ||
                 !options.peerNames.empty()))
        throw std::invalid_argument("--ca, --cert, --key and --peer-name go with relps:// only");
    // The 65,535 bytes of an IPv4 packet less 20 for its header and 8 for the UDP header leave
    // 65,507.
    if (d.scheme == Scheme::kUdp && options.maxDatagramBytes > 65507)
        throw std::invalid_argument("--max-datagram: a UDP datagram carries at most 65507 bytes");
    // True when exactly one of the two is given.
    if (options.certFile.empty() != options.keyFile.empty())
        throw std::invalid_argument("--cert and --key go together");
    Forwarder forwarder(directory, options);
    return forwarder.Run();
}

}  // namespace scribon::eventlog::forward
