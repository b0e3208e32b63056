// statusReceiver: reads the status mailbox, recognises, checks, files and
// indexes the client's transmissions, and answers questions about them.

#include "receiver/CommandSettings.h"
#include "receiver/ImapSource.h"
#include "receiver/Index.h"
#include "receiver/Ingest.h"
#include "receiver/Json.h"
#include "receiver/Sources.h"
#include "receiver/Store.h"
#include "receiver/Watch.h"
#include "receiver/WatchCommands.h"
#include "receiver/WebCommands.h"
#include "platform/TerminationRequests.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <unistd.h>
#include <cstdio>
#include <memory>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kDone = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;
constexpr const char* kDefaultConfig = "/etc/statusReceiver/statusReceiver.conf";

const char* kUsageText =
    "Usage: statusReceiver COMMAND [OPTIONS]\n"
    "Commands:\n"
    "  ingest --imap imaps://HOST[:PORT]/FOLDER --user NAME --password-file FILE\n"
    "         [--ca-file FILE] | --maildir DIR | --eml FILE... | --mbox FILE\n"
    "                       check, file and index the mails of one source\n"
    "         [--watch SECONDS]  read the mailbox again every SECONDS until stopped\n"
    "         [--progress-every N]  a progress line every N mails (1000)\n"
    "  machines [--json]    every machine with its last accepted transmission\n"
    "  show SERIAL [--json] one machine, its transmissions and PC changes\n"
    "  rejected [--json]    every rejected mail with its reason\n"
    "  export --csv         every transmission as CSV\n"
    "  machines import FILE.csv\n"
    "                       register machines (serial, customer, line) before they send\n"
    "  silent [--json]      late, silent and never heard machines\n"
    "  watch                mail a digest of what changed (--digest-to, --smtp-host,\n"
    "                       --smtp-port, --smtp-user, --smtp-password-file, --smtp-tls,\n"
    "                       --smtp-ca-file, --digest-interval 24h)\n"
    "                       and/or post it as JSON (--webhook-url https://...,\n"
    "                       --webhook-ca-file, --webhook-timeout 30s)\n"
    "  watch-set --customer NAME | --machine SERIAL [--period D] [--grace D]\n"
    "            [--pause-until DATE|none]   (D: 90m, 24h, 7d or \"default\")\n"
    "  serve [--listen HOST:PORT]   the page (default 127.0.0.1:8080; --tls-cert and\n"
    "                       --tls-key for HTTPS, --metrics-token-file for /metrics,\n"
    "                       --secure-cookie yes behind an HTTPS proxy, --trusted-proxy ADDR)\n"
    "  user add NAME --password-file FILE|-, user remove NAME, user list\n"
    "                       the page's users\n"
    "Options of every command:\n"
    "  --store DIR          the store (default /var/lib/statusReceiver)\n"
    "  --db URL             the index: a SQLite file or postgresql://...\n"
    "                       (default STORE/index.sqlite)\n"
    "  --config FILE        settings (default " "/etc/statusReceiver/statusReceiver.conf" ")\n"
    "  --max-mail-bytes N, --max-mime-parts N, --max-header-fields N,\n"
    "  --max-attachment-bytes N, --max-zip-entries N, --max-unpacked-bytes N,\n"
    "  --max-expansion-ratio N, --max-info-value-bytes N\n"
    "  --default-period D, --default-grace D (24h), --fleet-alarm-after D (6h)\n"
    "Exit codes: 0 done, 1 a failure, 2 wrong usage.\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string Command;
    std::map<std::string, std::string> Settings; // from the config file, then the flags
    std::vector<std::string> Files;              // --eml
    std::vector<std::string> Positional;
    bool Json = false;
    bool Csv = false;
    std::map<std::string, std::string> Flags; // the command line's alone
};

const std::vector<std::string>& ValueFlags() {
    static const std::vector<std::string> kFlags = {
        "store", "db", "config", "maildir", "mbox", "imap", "user", "password-file", "ca-file", "max-mail-bytes", "max-mime-parts",
        "max-header-fields", "max-attachment-bytes", "max-zip-entries", "max-unpacked-bytes",
        "max-expansion-ratio", "max-info-value-bytes",
    };
    return kFlags;
}

bool IsValueFlag(const std::string& name) {
    for (const auto& flag : ValueFlags())
        if (flag == name && name != "config")
            return true;
    if (name == "watch" || name == "progress-every") // ingest's loop and progress line
        return true;
    const auto& watch = WatchValueFlags();
    const auto& web = WebValueFlags();
    return std::find(watch.begin(), watch.end(), name) != watch.end() ||
           std::find(web.begin(), web.end(), name) != web.end();
}

void ReadConfig(const std::string& path, bool mustExist, std::map<std::string, std::string>& settings) {
    std::ifstream in(path);
    if (!in) {
        if (mustExist)
            throw UsageError("cannot read the settings file " + path);
        return;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        const std::size_t equals = line.find('=');
        auto trim = [](std::string text) {
            const std::size_t a = text.find_first_not_of(" \t\r");
            const std::size_t b = text.find_last_not_of(" \t\r");
            return a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
        };
        const std::string key = equals == std::string::npos ? "" : trim(line.substr(0, equals));
        // An mbox is read once, for a back-fill: never a standing setting.
        if (!IsValueFlag(key) || key == "mbox" || !WatchFlagIsSetting(key))
            throw UsageError(path + ":" + std::to_string(number) + ": unknown setting \"" + trim(line) + "\"");
        settings[key] = trim(line.substr(equals + 1));
    }
}

Options Parse(int argc, char** argv) {
    Options options;
    if (argc < 2)
        throw UsageError("no command given");
    options.Command = argv[1];
    std::map<std::string, std::string> flags;
    std::optional<std::string> config;
    bool inEml = false;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--", 0) == 0) {
            inEml = false;
            const std::string name = argument.substr(2);
            if (name == "json") {
                options.Json = true;
            } else if (name == "csv") {
                options.Csv = true;
            } else if (name == "eml") {
                inEml = true;
            } else if (name == "config" || IsValueFlag(name)) {
                if (i + 1 >= argc || std::string(argv[i + 1]).rfind("--", 0) == 0)
                    throw UsageError(argument + " needs a value");
                if (name == "config")
                    config = argv[++i];
                else
                    flags[name] = argv[++i];
            } else {
                throw UsageError("unknown option " + argument);
            }
        } else if (inEml) {
            options.Files.push_back(argument);
        } else {
            options.Positional.push_back(argument);
        }
    }
    ReadConfig(config.value_or(kDefaultConfig), config.has_value(), options.Settings);
    // The settings file names the mailbox the timer reads; a source given on
    // the command line (a back-fill, a re-run) takes its place instead of
    // making two.
    if (flags.count("imap") || flags.count("maildir") || flags.count("mbox") || !options.Files.empty()) {
        options.Settings.erase("imap");
        options.Settings.erase("maildir");
    }
    for (const auto& [key, value] : flags)
        options.Settings[key] = value;
    options.Flags = flags;
    return options;
}

std::uint64_t Number(const Options& options, const std::string& key, std::uint64_t fallback) {
    const auto it = options.Settings.find(key);
    if (it == options.Settings.end())
        return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end != '\0' || errno != 0 || value == 0 || it->second[0] == '-')
        throw UsageError("--" + key + " needs a positive whole number, not \"" + it->second + "\"");
    return value;
}

ReceiverLimits Limits(const Options& options) {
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

std::string Setting(const Options& options, const std::string& key, const std::string& fallback) {
    return command::Setting(options.Settings, key, fallback);
}

std::string Csv(const std::string& value) {
    std::string text = value;
    // A leading formula character would run in a spreadsheet.
    if (!text.empty() && std::strchr("=+-@\t\r", text.front()))
        text = "'" + text;
    std::string out = "\"";
    for (char c : text)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string MachineJson(const MachineRow& m) {
    return "{\"serial\": " + JsonString(m.Serial) + ", \"customer\": " + JsonString(m.Customer) +
           ", \"line\": " + JsonString(m.Line) + ", \"ctp_type\": " + JsonString(m.CtpType) +
           ", \"client_version\": " + JsonString(m.ClientVersion) + ", \"first_seen\": " +
           JsonString(IsoUtc(m.FirstSeen)) + ", \"last_received\": " + JsonString(IsoUtc(m.LastReceived)) +
           ", \"transmissions\": " + std::to_string(m.Transmissions) + "}";
}

std::string TransmissionJson(const TransmissionRecord& t) {
    return "{\"received\": " + JsonString(IsoUtc(t.Received)) + ", \"status\": " + JsonString(t.Status) +
           ", \"reason\": " + JsonString(t.Reason) + ", \"detail\": " + JsonString(t.Detail) +
           ", \"source\": " + JsonString(t.Source + (t.SourceKey.empty() ? "" : "#" + t.SourceKey)) +
           ", \"message_id\": " + JsonString(t.MessageId) + ", \"mail_date\": " + JsonString(t.MailDate) +
           ", \"raw_sha256\": " + JsonString(t.RawSha256) + ", \"zip_sha256\": " + JsonString(t.ZipSha256) +
           ", \"raw_size\": " + std::to_string(t.RawSize) + ", \"zip_size\": " + std::to_string(t.ZipSize) +
           ", \"entries\": " + std::to_string(t.Entries) + ", \"stored_path\": " + JsonString(t.StoredPath) +
           ", \"serial\": " + JsonString(t.Serial) + "}";
}

// Terminal output of values from mails: control characters shown, not obeyed.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text)
        out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    return out;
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
int IngestRound(const Options& options, Store& store, Index& index, bool quietWhenEmpty) {
    const ReceiverLimits limits = Limits(options);
    Ingester ingester(store, index, limits);
    ingester.SetStopCheck([] { return Stop().Requested.load(); });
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
    };
    std::string error;
    bool ok;
    if (options.Settings.count("imap")) {
        ImapSettings imap;
        imap.Url = options.Settings.at("imap");
        imap.User = Setting(options, "user", "");
        imap.CaFile = Setting(options, "ca-file", "");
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
    return ingester.Summary().Failed > 0 ? kFailure : kDone;
}

// `ingest`, once or, with --watch, in rounds SECONDS apart until a stop
// request. A round that fails is reported and the next one tries again; the
// index is opened anew for every round, so that a database that went away
// meanwhile is found again. A stop ends the run between two mails (the rest
// stay for the next run: a stop is no failure) or ends the wait at once; the
// exit code is then that of the last round that ran: 0 when it had no
// failure, 1 when it failed.
int Ingest(const Options& options, Store& store, const std::string& db) {
    const int sources = options.Settings.count("maildir") + options.Settings.count("mbox") +
                        options.Settings.count("imap") + (options.Files.empty() ? 0 : 1);
    if (sources != 1)
        throw UsageError("ingest needs exactly one of --imap URL, --maildir DIR, --eml FILE..., --mbox FILE");
    if (options.Settings.count("imap") &&
        (Setting(options, "user", "").empty() || Setting(options, "password-file", "").empty()))
        throw UsageError("--imap needs --user and --password-file");
    std::int64_t interval = 0;
    if (options.Settings.count("watch")) {
        if (options.Settings.count("mbox") || !options.Files.empty())
            throw UsageError("--watch repeats the reading of a mailbox (--imap or --maildir), not of files");
        if (!ParseDuration(options.Settings.at("watch"), interval))
            throw UsageError("--watch needs the seconds between two rounds (or 90s, 10m, 1h), not \"" +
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
        } catch (const UsageError&) {
            throw;
        } catch (const Poco::Exception& e) {
            if (interval == 0)
                throw;
            std::fprintf(stderr, "statusReceiver: the index failed: %s\n", e.displayText().c_str());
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

int Run(const Options& options) {
    static const char* kCommands[] = {"ingest", "machines", "show", "rejected", "export"};
    const WatchCommandLine watchLine{options.Command, options.Positional, options.Json, options.Settings};
    if (std::find(std::begin(kCommands), std::end(kCommands), options.Command) == std::end(kCommands) &&
        !IsWatchCommand(watchLine) && !IsWebCommand(options.Command))
        throw UsageError("unknown command \"" + options.Command + "\"");
    // Wrong usage is told before anything is opened (an index may not exist yet).
    if (options.Command == "export" && !options.Csv)
        throw UsageError("export needs --csv");
    if (options.Command == "show" && options.Positional.size() != 1)
        throw UsageError("show needs one SERIAL");
    const std::string storeRoot = Setting(options, "store", "/var/lib/statusReceiver");
    Store store(storeRoot);
    std::string error;
    WebCommandLine webLine{options.Command, options.Positional, options.Settings, options.Flags, storeRoot, ""};
    const bool writes = options.Command == "ingest" || WatchCommandWrites(watchLine) || WebCommandWrites(webLine);
    if (writes && !store.Prepare(&error)) {
        std::fprintf(stderr, "statusReceiver: %s\n", error.c_str());
        return kFailure;
    }
    const std::string db = Setting(options, "db", storeRoot + "/index.sqlite");
    if (!writes && db.find("://") == std::string::npos && !std::ifstream(db.rfind("sqlite:", 0) == 0 ? db.substr(7) : db)) {
        std::fprintf(stderr, "statusReceiver: there is no index at %s\n", db.c_str());
        return kFailure;
    }
    if (options.Command == "ingest") {
        // Each mail's buffers (the raw mail, its container, the archive's
        // pieces) are megabytes, taken and given back once per mail. glibc
        // handed the freed top of its heap back to the kernel and faulted it
        // in again for the next mail: up to half of ingest's CPU time went to
        // that. Slack at the top of the heap keeps those pages.
        mallopt(M_TOP_PAD, 64 << 20);
        return Ingest(options, store, db);
    }
    std::unique_ptr<Index> index = Index::Open(db);
    if (IsWebCommand(options.Command)) {
        // Its own connections, one per server thread.
        index.reset();
        webLine.Database = db;
        return RunWebCommand(webLine);
    }

    if (IsWatchCommand(watchLine))
        return RunWatchCommand(watchLine, *index);
    if (options.Command == "machines") {
        const auto machines = index->Machines();
        if (options.Json) {
            std::printf("[");
            for (std::size_t i = 0; i < machines.size(); ++i)
                std::printf("%s\n  %s", i ? "," : "", MachineJson(machines[i]).c_str());
            std::printf("%s]\n", machines.empty() ? "" : "\n");
        } else {
            for (const auto& m : machines)
                std::printf("%-20s %-24s %-20s %-16s %-20s %lld\n", Printable(m.Serial).c_str(),
                            Printable(m.Customer).c_str(), Printable(m.Line).c_str(),
                            Printable(m.CtpType).c_str(), IsoUtc(m.LastReceived).c_str(),
                            static_cast<long long>(m.Transmissions));
        }
        return kDone;
    }
    if (options.Command == "show") {
        if (options.Positional.size() != 1)
            throw UsageError("show needs one SERIAL");
        const auto machine = index->Machine(options.Positional[0]);
        if (!machine) {
            std::fprintf(stderr, "statusReceiver: no machine with the serial %s\n",
                         Printable(options.Positional[0]).c_str());
            return kFailure;
        }
        const auto transmissions = index->TransmissionsOf(machine->Serial);
        const auto changes = index->InfoChangesOf(machine->Serial);
        if (options.Json) {
            std::string out = MachineJson(*machine);
            out.pop_back();
            out += ", \"history\": [";
            for (std::size_t i = 0; i < transmissions.size(); ++i)
                out += (i ? ", " : "") + TransmissionJson(transmissions[i]);
            out += "], \"info_changes\": [";
            for (std::size_t i = 0; i < changes.size(); ++i)
                out += std::string(i ? ", " : "") + "{\"field\": " + JsonString(changes[i].Field) +
                       ", \"old\": " + JsonString(changes[i].OldValue) + ", \"new\": " +
                       JsonString(changes[i].NewValue) + ", \"changed\": " + JsonString(IsoUtc(changes[i].Changed)) + "}";
            out += "]}";
            std::printf("%s\n", out.c_str());
        } else {
            std::printf("Serial:   %s\nCustomer: %s\nLine:     %s\nCTP type: %s\nVersion:  %s\n",
                        Printable(machine->Serial).c_str(), Printable(machine->Customer).c_str(),
                        Printable(machine->Line).c_str(), Printable(machine->CtpType).c_str(),
                        Printable(machine->ClientVersion).c_str());
            for (const auto& t : transmissions)
                std::printf("  %s  %-9s %10lld bytes %6lld entries  %s\n", IsoUtc(t.Received).c_str(),
                            t.Status.c_str(), static_cast<long long>(t.ZipSize),
                            static_cast<long long>(t.Entries), Printable(t.StoredPath).c_str());
            for (const auto& c : changes)
                std::printf("  %s  %s changed from %s to %s\n", IsoUtc(c.Changed).c_str(), c.Field.c_str(),
                            Printable(c.OldValue).c_str(), Printable(c.NewValue).c_str());
        }
        return kDone;
    }
    if (options.Command == "rejected") {
        const auto rejected = index->Rejected();
        if (options.Json) {
            std::printf("[");
            for (std::size_t i = 0; i < rejected.size(); ++i)
                std::printf("%s\n  %s", i ? "," : "", TransmissionJson(rejected[i]).c_str());
            std::printf("%s]\n", rejected.empty() ? "" : "\n");
        } else {
            for (const auto& t : rejected)
                std::printf("%s  %-24s %s  %s\n", IsoUtc(t.Received).c_str(), t.Reason.c_str(),
                            Printable(t.StoredPath).c_str(), Printable(t.Detail).c_str());
        }
        return kDone;
    }
    if (options.Command == "export") {
        if (!options.Csv)
            throw UsageError("export needs --csv");
        std::printf("received,status,reason,serial,message_id,raw_sha256,zip_sha256,raw_size,zip_size,"
                    "entries,stored_path,source\r\n");
        for (const auto& t : index->AllTransmissions())
            std::printf("%s,%s,%s,%s,%s,%s,%s,%lld,%lld,%lld,%s,%s\r\n", IsoUtc(t.Received).c_str(),
                        t.Status.c_str(), Csv(t.Reason).c_str(), Csv(t.Serial).c_str(), Csv(t.MessageId).c_str(),
                        t.RawSha256.c_str(), t.ZipSha256.c_str(), static_cast<long long>(t.RawSize),
                        static_cast<long long>(t.ZipSize), static_cast<long long>(t.Entries),
                        Csv(t.StoredPath).c_str(), Csv(t.Source + "#" + t.SourceKey).c_str());
        return kDone;
    }
    throw UsageError("unknown command \"" + options.Command + "\"");
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0)) {
        std::fputs(kUsageText, stdout);
        return kDone;
    }
    try {
        return Run(Parse(argc, argv));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "statusReceiver: %s\n\n%s", e.what(), kUsageText);
        return kUsage;
    } catch (const Poco::Exception& e) {
        std::fprintf(stderr, "statusReceiver: the index failed: %s\n", e.displayText().c_str());
        return kFailure;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "statusReceiver: %s\n", e.what());
        return kFailure;
    }
}
