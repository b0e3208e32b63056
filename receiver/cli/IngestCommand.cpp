#include "receiver/cli/Commands.h"

#include "receiver/cli/CommandSettings.h"
#include "receiver/ingest/ImapSource.h"
#include "receiver/ingest/Ingest.h"
#include "receiver/ingest/Sources.h"
#include "receiver/store/Index.h"
#include "receiver/store/Store.h"
#include "platform/TerminationRequests.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <unistd.h>

// `ingest`: one source's mails into the store and the index, once or in
// rounds until a stop request.

namespace {

using command::kDone;
using command::kFailure;
using command::Usage;

std::string Setting(const CommandLine& options, const std::string& key, const std::string& fallback) {
    return command::Setting(options.Settings, key, fallback);
}

ReceiverLimits Limits(const CommandLine& options) {
    ReceiverLimits limits;
    limits.MailBytes = Number(options, "max-mail-bytes", limits.MailBytes);
    limits.MimeParts = static_cast<int>(Number(options, "max-mime-parts", limits.MimeParts));
    limits.HeaderFields = static_cast<int>(Number(options, "max-header-fields", limits.HeaderFields));
    limits.AttachmentBytes = Number(options, "max-attachment-bytes", limits.AttachmentBytes);
    limits.ZipEntries = Number(options, "max-zip-entries", limits.ZipEntries);
    limits.UnpackedBytes = Number(options, "max-unpacked-bytes", limits.UnpackedBytes);
    limits.ExpansionRatio = Number(options, "max-expansion-ratio", limits.ExpansionRatio);
    limits.InfoValueBytes = Number(options, "max-info-value-bytes", limits.InfoValueBytes);
    return limits;
}

// ---- ingest: one round, and --watch SECONDS repeating it until a stop ----

// A stop request (SIGTERM, SIGINT, SIGHUP) ends the run between two mails,
// or the wait between two rounds at once. The flag is set by the platform's
// watcher thread and read by the main thread; the condition variable wakes
// the wait between rounds (both under the mutex).
struct StopRequest {
    std::mutex Mutex;
    std::condition_variable Wake;
    std::atomic<bool> Requested{false};
};

StopRequest& Stop() {
    static StopRequest stop;
    return stop;
}

void WatchStopRequests() {
    platform::WatchTerminationRequests([] {
        StopRequest& stop = Stop();
        {
            std::lock_guard<std::mutex> lock(stop.Mutex);
            stop.Requested = true;
        }
        stop.Wake.notify_all();
    });
}

// Waits up to `seconds`; true when a stop was requested meanwhile.
bool WaitOrStop(std::chrono::milliseconds duration) {
    StopRequest& stop = Stop();
    std::unique_lock<std::mutex> lock(stop.Mutex);
    return stop.Wake.wait_for(lock, duration, [&] { return stop.Requested.load(); });
}

// Test-only: after this many mails the process sends itself SIGTERM through
// the real signal path and waits until the request is seen, so that a test
// can stop a run at a mail of its choosing.
void StopPoint(int handled) {
    static const char* after = std::getenv("STATUSRECEIVER_TEST_STOP_AFTER");
    if (!after || std::atoi(after) != handled)
        return;
    ::kill(::getpid(), SIGTERM);
    while (!Stop().Requested)
        WaitOrStop(std::chrono::milliseconds(10));
}

// Test-only: STATUSRECEIVER_TEST_PAUSE_AFTER=N:FILE makes the run create FILE
// after N mails and wait until it is gone, so that a test can act on the
// database between two mails.
void PausePoint(int handled) {
    static const char* pause = std::getenv("STATUSRECEIVER_TEST_PAUSE_AFTER");
    if (!pause || std::atoi(pause) != handled || !std::strchr(pause, ':'))
        return;
    const char* file = std::strchr(pause, ':') + 1;
    ::close(::open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    while (::access(file, F_OK) == 0 && !Stop().Requested)
        WaitOrStop(std::chrono::milliseconds(20));
}

// The progress of a long run (a back-fill) on standard error. On a terminal
// one line rewrites itself at most once a second; into a pipe or a log a
// line every `every` mails or every minute, so that a log stays readable.
class ProgressLine {
public:
    ProgressLine(std::uint64_t every, bool terminal)
        : every_(every), terminal_(terminal), start_(std::chrono::steady_clock::now()), last_(start_) {}

    void Update(int handled, int total, const IngestSummary& summary) {
        if (total >= 0 && handled >= total)
            return; // the summary follows
        const auto now = std::chrono::steady_clock::now();
        const bool byCount = handled > 0 && static_cast<std::uint64_t>(handled) % every_ == 0;
        const auto pause = terminal_ ? std::chrono::seconds(1) : std::chrono::seconds(60);
        if (!byCount && now - last_ < pause)
            return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        char rate[48] = "";
        if (seconds > 0.5)
            std::snprintf(rate, sizeof rate, ", %.1f mails/s", handled / seconds);
        const std::string of = total >= 0 ? " of " + std::to_string(total) + " mails: " : " mails so far: ";
        const std::string text = "statusReceiver: " + std::to_string(handled) + of +
                                 std::to_string(summary.Accepted) + " accepted, " +
                                 std::to_string(summary.Duplicates) + " duplicates, " +
                                 std::to_string(summary.Rejected) + " rejected" +
                                 (summary.Failed ? ", " + std::to_string(summary.Failed) + " failed" : "") + rate;
        if (terminal_) {
            std::fprintf(stderr, "\r%s\033[K", text.c_str());
            shown_ = true;
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
        std::fflush(stderr);
    }

    // A terminal's line is cleared before the summary takes its place.
    void Finish() {
        if (shown_) {
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
        }
        shown_ = false;
    }

private:
    std::uint64_t every_;
    bool terminal_;
    std::chrono::steady_clock::time_point start_, last_;
    bool shown_ = false;
};

// The store's ingest lock: one run at a time per store, unless PostgreSQL
// coordinates a fleet. Closed (and so released) with the object.
class IngestLock {
public:
    explicit IngestLock(const std::string& root) {
        fd_ = ::open((root + "/ingest.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + root + "/ingest.lock: " + std::strerror(errno));
    }
    ~IngestLock() { ::close(fd_); }
    IngestLock(const IngestLock&) = delete;
    IngestLock& operator=(const IngestLock&) = delete;

    bool TryLock() { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }
    // Waits for the lock, looking at a stop request five times a second;
    // false when the stop came first.
    bool LockUnlessStopped() {
        while (!TryLock()) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                throw std::runtime_error(std::string("cannot lock ingest.lock: ") + std::strerror(errno));
            if (WaitOrStop(std::chrono::milliseconds(200)))
                return false;
        }
        return true;
    }

private:
    int fd_ = -1;
};

constexpr int kStoppedBeforeStart = -1;

// One pass over the source: kDone, kFailure, or kStoppedBeforeStart when a
// stop came while the round waited for the store's lock.
int IngestRound(const CommandLine& options, Store& store, Index& index, bool quietWhenEmpty) {
    const ReceiverLimits limits = Limits(options);
    Ingester ingester(store, index, limits);
    // A failure is the store's or the index's, not the mail's (a mail's own
    // faults are refusals): the next mail would fail alike. The run stops
    // at the first, and the mails not reached stay for the next run.
    ingester.SetStopCheck([&ingester] { return Stop().Requested.load() || ingester.Summary().Failed > 0; });
    // Beside other runs the sweep leaves young work files alone.
    IngestLock lock(store.Root());
    const bool alone = lock.TryLock();
    if (!alone && !index.IsPostgres() && !lock.LockUnlessStopped())
        return kStoppedBeforeStart;
    const int swept = store.Sweep(alone || !index.IsPostgres() ? 0 : 3600);
    if (swept > 0)
        std::fprintf(stderr, "statusReceiver: removed %d left-over work file(s)\n", swept);
    ProgressLine line(Number(options, "progress-every", 1000), ::isatty(STDERR_FILENO) == 1);
    auto progress = [&](int handled, int total) {
        line.Update(handled, total, ingester.Summary());
        StopPoint(handled);
        PausePoint(handled);
    };
    std::string error;
    bool ok;
    if (options.Settings.count("imap")) {
        ImapSettings imap;
        imap.Url = options.Settings.at("imap");
        imap.User = Setting(options, "user", "");
        imap.CaFile = Setting(options, "ca-file", "");
        imap.StallSeconds = static_cast<long>(std::min<std::uint64_t>(Number(options, "imap-timeout", 60), 86400));
        const std::string passwordFile = Setting(options, "password-file", "");
        std::ifstream in(passwordFile);
        if (!in || !std::getline(in, imap.Password) || imap.Password.empty()) {
            std::fprintf(stderr, "statusReceiver: cannot read a password from %s\n", passwordFile.c_str());
            return kFailure;
        }
        if (!imap.Password.empty() && imap.Password.back() == '\r')
            imap.Password.pop_back();
        ok = IngestImap(imap, ingester, index, limits, &error, progress);
    } else if (options.Settings.count("maildir"))
        ok = IngestMaildir(options.Settings.at("maildir"), ingester, &error, progress);
    else if (options.Settings.count("mbox"))
        ok = IngestMbox(options.Settings.at("mbox"), ingester, &error, progress);
    else
        ok = IngestFiles(options.Files, ingester, &error, progress);
    line.Finish();
    if (!quietWhenEmpty || ingester.Summary().Total() > 0 || !ok) {
        std::printf("statusReceiver: %s\n", ingester.Summary().Line().c_str());
        std::fflush(stdout);
    }
    if (!ok) {
        std::fprintf(stderr, "statusReceiver: %s\n", error.c_str());
        return kFailure;
    }
    if (ingester.Summary().Failed > 0) {
        std::fprintf(stderr, "statusReceiver: the run stopped at this failure; the mails not yet read stay for the"
                             " next run\n");
        return kFailure;
    }
    return kDone;
}

// `ingest`, once or, with --watch, in rounds SECONDS apart until a stop
// request. A round that fails is reported and the next one tries again; the
// index is opened anew for every round, so that a database that went away
// meanwhile is found again. A stop ends the run between two mails (the rest
// stay for the next run: a stop is no failure) or ends the wait at once; the
// exit code is then that of the last round that ran: 0 when it had no
// failure, 1 when it failed.
int Ingest(const CommandLine& options, Store& store, const std::string& db) {
    const int sources = options.Settings.count("maildir") + options.Settings.count("mbox") +
                        options.Settings.count("imap") + (options.Files.empty() ? 0 : 1);
    if (sources != 1)
        throw Usage("ingest needs exactly one of --imap URL, --maildir DIR, --eml FILE..., --mbox FILE");
    if (options.Settings.count("imap") &&
        (Setting(options, "user", "").empty() || Setting(options, "password-file", "").empty()))
        throw Usage("--imap needs --user and --password-file");
    std::int64_t interval = 0;
    if (options.Settings.count("watch")) {
        if (options.Settings.count("mbox") || !options.Files.empty())
            throw Usage("--watch repeats the reading of a mailbox (--imap or --maildir), not of files");
        // SECONDS, as the usage says, or a duration with its unit.
        std::string every = options.Settings.at("watch");
        if (!every.empty() && every.find_first_not_of("0123456789") == std::string::npos)
            every += "s";
        if (!ParseDuration(every, interval))
            throw Usage("--watch needs the seconds between two rounds (or 90s, 10m, 1h), not \"" +
                             options.Settings.at("watch") + "\"");
    }
    Limits(options); // wrong limits are wrong usage before anything is read
    Number(options, "progress-every", 1000);
    WatchStopRequests();
    int code = kDone;
    for (;;) {
        int round;
        try {
            std::unique_ptr<Index> index = Index::Open(db);
            round = IngestRound(options, store, *index, interval > 0);
        } catch (const Usage&) {
            throw;
        } catch (const Poco::Exception& e) {
            if (interval == 0)
                throw;
            std::fprintf(stderr, "statusReceiver: the index failed: %s\n", e.message().empty() ? e.displayText().c_str()
                                                                                        : e.message().c_str());
            round = kFailure;
        } catch (const std::exception& e) {
            if (interval == 0)
                throw;
            std::fprintf(stderr, "statusReceiver: %s\n", e.what());
            round = kFailure;
        }
        if (round != kStoppedBeforeStart)
            code = round;
        if (round == kFailure && interval > 0)
            std::fprintf(stderr, "statusReceiver: this round failed; the next begins in %lld s\n",
                         static_cast<long long>(interval));
        std::fflush(stderr);
        if (interval == 0 || Stop().Requested || WaitOrStop(std::chrono::seconds(interval)))
            break;
    }
    if (Stop().Requested)
        std::fprintf(stderr, "statusReceiver: stopped; mails not yet read stay for the next run\n");
    return code;
}

} // namespace

const CommandGroup& IngestCommands() {
    static const CommandGroup kGroup = {
        {
            {"  ingest --imap imaps://HOST[:PORT]/FOLDER --user NAME --password-file FILE\n"
             "         [--ca-file FILE] [--imap-timeout SECONDS (60)]\n"
             "         | --maildir DIR | --eml FILE... | --mbox FILE\n"
             "                       check, file and index the mails of one source\n"
             "         [--watch SECONDS]  read the mailbox again every SECONDS until stopped\n"
             "         [--progress-every N]  a progress line every N mails (1000)\n",
             [](const CommandLine& line) { return line.Command == "ingest"; }, nullptr,
             [](const CommandLine&) { return true; },
             [](const CommandRun& run) {
                 // Each mail's buffers (the raw mail, its container, the archive's
                 // pieces) are megabytes, taken and given back once per mail. glibc
                 // handed the freed top of its heap back to the kernel and faulted it
                 // in again for the next mail: up to half of ingest's CPU time went to
                 // that. Slack at the top of the heap keeps those pages.
                 mallopt(M_TOP_PAD, 64 << 20);
                 return Ingest(run.Line, run.Store, run.Database);
             }},
        },
        {
            {"maildir"},
            // An mbox is read once, for a back-fill: never a standing setting.
            {"mbox", false},
            {"imap"},
            {"user"},
            {"password-file"},
            {"ca-file"},
            {"imap-timeout"},
            // ingest's loop and progress line
            {"watch"},
            {"progress-every"},
        },
    };
    return kGroup;
}
