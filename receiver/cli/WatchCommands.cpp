/*
 * Registers machines, lists the overdue ones, changes watch settings and sends the digest. Each
 * command function takes its options from the parsed line, works on the index that OnIndex opened
 * for it and returns an exit code. Wrong options are thrown as Usage from anywhere inside and
 * turned into a message and kUsage by OnIndex, while failures of files, the index or sending are
 * printed on the spot and return kFailure. Default period and grace live in the index, where
 * WatchSet stores them; the fleet alarm comes from the settings of each run.
 */
#include "receiver/cli/Commands.h"

#include "receiver/cli/CommandSettings.h"
#include "receiver/store/Index.h"
#include "receiver/mail/Json.h"
#include "receiver/watch/Watch.h"
#include "transports/MailMessage.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace {

using command::kDone;
using command::kFailure;
using command::kUsage;
using command::Printable;
using command::Usage;

std::string Setting(const CommandLine& line, const std::string& key, const std::string& fallback = "") {
    return command::Setting(line.Settings, key, fallback);
}

std::int64_t Duration(const CommandLine& line, const std::string& key, std::int64_t fallback) {
    return command::Duration(line.Settings, key, fallback);
}

// The default period and grace are the index's (watch-set stores them), so
// that every command judges machines alike; the fleet alarm is a setting.
WatchDefaults Defaults(const CommandLine& line) {
    // The struct's own FleetAlarmAfter serves as the fallback, so its built-in value holds unless
    // the setting is given. Period and grace keep their built-in values here.
    WatchDefaults defaults;
    defaults.FleetAlarmAfter = Duration(line, "fleet-alarm-after", defaults.FleetAlarmAfter);
    return defaults;
}

// Uses one time for the machines and the fleet, so that both are judged at the same moment. The
// result is kDone even when machines are listed or the fleet alarm is raised; a caller has to read
// the output to learn of them.
int Silent(const CommandLine& line, Index& index) {
    const std::int64_t now = std::time(nullptr);
    const WatchDefaults defaults = Defaults(line);
    std::vector<WatchedMachine> listed;
    // Only these three states are kept; machines in another state, or paused ones if they have a
    // state of their own, do not appear.
    for (auto& m : WatchMachines(index, now, defaults))
        if (m.State == WatchState::Late || m.State == WatchState::Silent || m.State == WatchState::NeverHeard)
            listed.push_back(std::move(m));
    const FleetStatus fleet = FleetAt(index, now, defaults);
    // The alarm goes to stderr, so that the JSON on stdout can still be parsed. A LastMail of 0
    // means that none has come, and the sentence then ends in "yet". The temporary string behind
    // c_str() lives until the fprintf call is over.
    if (fleet.Alarm)
        std::fprintf(stderr, "statusReceiver: no mail at all has arrived %s: the mailbox or the receiver may be broken\n",
                     fleet.LastMail > 0 ? ("since " + IsoUtc(fleet.LastMail)).c_str() : "yet");
    if (line.Json) {
        // A machine never heard gets null for last_received rather than a date made from 0. The
        // state name is put between quotes without JsonString, so WatchStateName must return names
        // that need no escaping.
        std::printf("[");
        for (std::size_t i = 0; i < listed.size(); ++i) {
            const WatchedMachine& m = listed[i];
            std::printf("%s\n  {\"serial\": %s, \"customer\": %s, \"line\": %s, \"state\": \"%s\","
                        " \"last_received\": %s, \"period_seconds\": %lld, \"grace_seconds\": %lld}",
                        i ? "," : "", JsonString(m.Serial).c_str(), JsonString(m.Customer).c_str(),
                        JsonString(m.Line).c_str(), WatchStateName(m.State),
                        m.LastReceived > 0 ? JsonString(IsoUtc(m.LastReceived)).c_str() : "null",
                        static_cast<long long>(m.Period), static_cast<long long>(m.Grace));
        }
        std::printf("%s]\n", listed.empty() ? "" : "\n");
    } else {
        for (const WatchedMachine& m : listed)
            std::printf("%-12s %-20s %-24s %-20s %s\n", WatchStateText(m.State), Printable(m.Serial).c_str(),
                        Printable(m.Customer).c_str(), Printable(m.Line).c_str(),
                        m.LastReceived > 0 ? IsoUtc(m.LastReceived).c_str() : "never");
    }
    return kDone;
}

// Positional[0] is the word "import" that the matcher asked for, so one file makes two arguments.
int Import(const CommandLine& line, Index& index) {
    if (line.Positional.size() != 2)
        throw Usage("machines import needs one FILE.csv");
    // Binary mode hands the file's line ends to ImportMachines as they are, on every platform.
    std::ifstream in(line.Positional[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "statusReceiver: cannot read %s\n", Printable(line.Positional[1]).c_str());
        return kFailure;
    }
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function instead of a string.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ImportResult result;
    std::string error;
    ReceiverLimits limits;
    limits.InfoValueBytes = Number(line, "max-info-value-bytes", limits.InfoValueBytes);
    // The message promises that nothing was imported, so ImportMachines has to leave the index as
    // it was whenever it returns false.
    if (!ImportMachines(index, text, std::time(nullptr), result, error, limits)) {
        std::fprintf(stderr, "statusReceiver: %s: %s; nothing was imported\n", Printable(line.Positional[1]).c_str(),
                     Printable(error).c_str());
        return kFailure;
    }
    std::printf("statusReceiver: %d machine(s) registered, %d known already\n", result.Added, result.Known);
    return kDone;
}

// Has two forms that cannot be mixed: one changes the defaults of every machine, the other the
// settings of one customer or one machine. All options are checked before the index is changed, so
// a wrong one leaves the settings as they were.
int WatchSet(const CommandLine& line, Index& index) {
    // Keeps "not given" apart from "back to the default": without the option the optional stays
    // empty, "default" stores 0, and 90m stores 5400 seconds. An option given with an empty value
    // is not skipped but goes on to ParseDuration.
    auto duration = [&](const std::string& key, std::optional<std::int64_t>& into) {
        const std::string value = Setting(line, key);
        if (!line.Settings.count(key))
            return;
        std::int64_t seconds = 0;
        if (value == "default")
            into = 0;
        else if (ParseDuration(value, seconds))
            into = seconds;
        else
            throw Usage("--" + key + " needs a duration with its unit, such as 90m, 24h or 7d, or \"default\"; not \"" +
                        value + "\"");
    };
    // These test whether an option was given, not whether it has a value, so an empty one still
    // counts when the two forms are told apart.
    const bool byCustomer = line.Settings.count("customer") > 0;
    const bool byMachine = line.Settings.count("machine") > 0;
    const bool defaults = line.Settings.count("default-period") > 0 || line.Settings.count("default-grace") > 0;
    if (defaults) {
        if (byCustomer || byMachine || line.Settings.count("period") || line.Settings.count("grace") ||
            line.Settings.count("pause-until"))
            throw Usage("watch-set --default-period/--default-grace change the defaults of every machine;"
                        " a customer's or a machine's settings are a watch-set of their own");
        WatchSettingChange change;
        duration("default-period", change.Period);
        duration("default-grace", change.Grace);
        SetWatchDefaults(index, change);
        // Reads the defaults back after the change, so that the line printed shows both values in
        // force, also when only one of them was given.
        const WatchDefaults now = StoredWatchDefaults(index, WatchDefaults{});
        std::printf("statusReceiver: default period %s, grace %s\n", AgeText(now.Period).c_str(),
                    AgeText(now.Grace).c_str());
        return kDone;
    }
    // Equal means both or neither was given; each is wrong, since a change has exactly one target.
    if (byCustomer == byMachine)
        throw Usage("watch-set needs either --customer NAME or --machine SERIAL (or --default-period/--default-grace)");
    WatchSettingChange change;
    duration("period", change.Period);
    duration("grace", change.Grace);
    // As with the durations, 0 and empty differ: "none" stores 0, while without the option
    // PausedUntil stays empty.
    if (line.Settings.count("pause-until")) {
        const std::string value = Setting(line, "pause-until");
        std::int64_t until = 0;
        if (value == "none")
            change.PausedUntil = 0;
        else if (ParseUtcTime(value, until))
            change.PausedUntil = until;
        else
            throw Usage("--pause-until needs a date that exists (2026-12-24 or 2026-12-24T08:00:00Z) or \"none\";"
                        " not \"" + value + "\"");
    }
    // Tests whether the optionals are set, not their values. `--period default` holds 0 and still
    // counts as a change.
    if (!change.Period && !change.Grace && !change.PausedUntil)
        throw Usage("watch-set needs --period, --grace or --pause-until");
    std::string error;
    const bool ok = byCustomer ? SetCustomerWatch(index, Setting(line, "customer"), change, error)
                               : SetMachineWatch(index, Setting(line, "machine"), change, error);
    if (!ok) {
        std::fprintf(stderr, "statusReceiver: %s\n", error.c_str());
        return kFailure;
    }
    return kDone;
}

// Gathers and checks the mail and webhook settings first, and takes the lock only when they are
// complete, so a run with wrong settings never holds up another.
int Watch(const CommandLine& line, Index& index) {
    const std::string to = Setting(line, "digest-to");
    const std::string host = Setting(line, "smtp-host");
    const std::string webhook = Setting(line, "webhook-url");
    // A webhook alone is enough, and so are recipients with a host. Recipients without a host are
    // refused even when a webhook is given, as the mail could not be sent.
    if ((to.empty() && webhook.empty()) || (!to.empty() && host.empty()))
        throw Usage("watch needs --digest-to ADDRESSES with --smtp-host HOST, or --webhook-url URL, or both"
                    " (best in the settings file)");
    DigestMailSettings settings;
    if (!webhook.empty()) {
        std::string why;
        if (!UsableWebhookUrl(webhook, &why))
            throw Usage(why);
        settings.Webhook.Url = webhook;
        settings.Webhook.CaFile = Setting(line, "webhook-ca-file");
        settings.Webhook.TimeoutSeconds = Duration(line, "webhook-timeout", settings.Webhook.TimeoutSeconds);
    }
    settings.To = to;
    // A reference, so everything set through it below lands in the settings handed to SendDigest.
    TMachineAccountCFG& account = settings.Account;
    account.Host = host;
    const std::string port = Setting(line, "smtp-port", "25");
    // std::stoi stops at the first character that is no digit: "25x" gives 25 with used at 2, and
    // the length 3 shows the rest. Text without a number, a number too large for int and one
    // outside the range all end in the same catch, and so in one message.
    try {
        std::size_t used = 0;
        account.Port = std::stoi(port, &used);
        if (used != port.size() || account.Port < 1 || account.Port > 65535)
            throw std::invalid_argument(port);
    } catch (const std::exception&) {
        throw Usage("--smtp-port needs a port number from 1 to 65535, not \"" + port + "\"");
    }
    account.User = Setting(line, "smtp-user");
    account.TLS = Setting(line, "smtp-tls", "auto");
    const std::string passwordFile = Setting(line, "smtp-password-file");
    // Without a user the password file is not read at all. With one, a missing name, an unreadable
    // file and an empty first line are the same failure.
    if (!account.User.empty()) {
        std::ifstream in(passwordFile);
        if (passwordFile.empty() || !in || !std::getline(in, account.Password) || account.Password.empty()) {
            std::fprintf(stderr, "statusReceiver: --smtp-user needs a password in --smtp-password-file\n");
            return kFailure;
        }
        // std::getline takes off only the line feed, so a file with CR LF line ends would leave a
        // carriage return in the password. The check above made sure that back() has a character
        // to look at.
        if (account.Password.back() == '\r')
            account.Password.pop_back();
    }
    settings.Options.ExtraCAFile = Setting(line, "smtp-ca-file");
    settings.Options.Sender = Setting(line, "digest-from");
    // Checked only when the setting is given; without it the sender stays empty. A list of two
    // valid addresses is refused as well, since a digest has one sender.
    if (line.Settings.count("digest-from")) {
        std::vector<TMailAddress> senders;
        std::string why;
        if (!ParseAddressList(settings.Options.Sender, senders, why) || senders.size() != 1)
            throw Usage("--digest-from needs one mail address, not \"" + Printable(settings.Options.Sender) + "\"" +
                        (why.empty() ? "" : ": " + why));
    }
    // The fallback is in seconds: 24 * 3600 is 86400, one day.
    settings.Interval = Duration(line, "digest-interval", 24 * 3600);
    settings.Defaults = Defaults(line);

    std::string message;
    // Runs at once (the timer's and one started by hand) take turns, so that
    // the second finds the digest sent and not due.
    const auto turn = index.Lock("watch-digest");
    // The time is read after the lock was won, so a run that had to wait judges by the moment its
    // turn came, not by when it started. The lock is held until this function returns. Only Failed
    // gives a failing exit code; the other outcomes print their message and count as done.
    const DigestOutcome outcome = SendDigest(index, std::time(nullptr), settings, message);
    if (outcome == DigestOutcome::Failed) {
        std::fprintf(stderr, "statusReceiver: %s\n", message.c_str());
        return kFailure;
    }
    std::printf("statusReceiver: %s\n", message.c_str());
    return kDone;
}

// A watch command's run: the index opened; its wrong usage is told without
// the usage text.
std::function<int(const CommandRun&)> OnIndex(int (*run)(const CommandLine&, Index&)) {
    // The index is opened before the options are looked at, so even a command with wrong usage
    // opens it. Only Usage is caught here; other exceptions go on to the caller after the index is
    // closed.
    return [run](const CommandRun& context) {
        std::unique_ptr<Index> index = Index::Open(context.Database);
        try {
            return run(context.Line, *index);
        } catch (const Usage& e) {
            std::fprintf(stderr, "statusReceiver: %s\n", e.what());
            return kUsage;
        }
    };
}

bool Named(const CommandLine& line, const char* name) { return line.Command == name; }

// The predicate of commands that may write; `silent` brings its own, which returns false.
bool Changes(const CommandLine&) { return true; }

} // namespace

// Built once, on the first call, and kept until the program ends. The first list holds the
// commands, the second the setting names they bring, where false marks those that are no standing
// setting. A new option read through Setting or Duration belongs in that second list.
const CommandGroup& WatchCommands() {
    static const CommandGroup kGroup = {
        {
            {"  machines import FILE.csv\n"
             "                       register machines (serial, customer, line) before they send\n",
             [](const CommandLine& line) {
                 // The empty test guards the read of element 0. A plain `machines` does not match
                 // here and is answered by QueryCommands.cpp.
                 return Named(line, "machines") && !line.Positional.empty() && line.Positional[0] == "import";
             },
             nullptr, Changes, OnIndex(Import)},
            {"  silent [--json]      late, silent and never heard machines\n",
             [](const CommandLine& line) { return Named(line, "silent"); }, nullptr,
             [](const CommandLine&) { return false; }, OnIndex(Silent)},
            {"  watch                mail a digest of what changed (--digest-to, --digest-from, --smtp-host,\n"
             "                       --smtp-port, --smtp-user, --smtp-password-file, --smtp-tls,\n"
             "                       --smtp-ca-file, --digest-interval 24h)\n"
             "                       and/or post it as JSON (--webhook-url https://...,\n"
             "                       --webhook-ca-file, --webhook-timeout 30s)\n",
             [](const CommandLine& line) { return Named(line, "watch"); }, nullptr, Changes, OnIndex(Watch)},
            {"  watch-set --customer NAME | --machine SERIAL [--period D] [--grace D]\n"
             "            [--pause-until DATE|none]   (D: 90m, 24h, 7d or \"default\")\n"
             "  watch-set --default-period D | --default-grace D   the defaults (24h, 24h)\n",
             [](const CommandLine& line) { return Named(line, "watch-set"); }, nullptr, Changes,
             OnIndex(WatchSet)},
        },
        {
            // Kept in the index by watch-set, not a setting of each command.
            {"default-period", false}, {"default-grace", false},
            {"fleet-alarm-after"}, {"digest-interval"}, {"digest-to"}, {"digest-from"},
            {"smtp-host"}, {"smtp-port"}, {"smtp-user"}, {"smtp-password-file"}, {"smtp-tls"}, {"smtp-ca-file"},
            // What one watch-set changes: never a standing setting.
            {"customer", false}, {"machine", false}, {"period", false}, {"grace", false}, {"pause-until", false},
            {"webhook-url"}, {"webhook-ca-file"}, {"webhook-timeout"},
        },
    };
    return kGroup;
}
