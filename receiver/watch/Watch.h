#pragma once

#include "receiver/mail/Limits.h"
#include "receiver/watch/Webhook.h"
#include "settings/Settings.h"
#include "transports/MachineAccountTransport.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Index;

// The watch: whether each machine transmits as often as it should. Ages are
// measured from the server's arrival time of the last accepted transmission,
// never from the mail's Date (the sender's clock may be anything). Every
// function takes the time `now` from its caller, so that the states can be
// walked through with a clock of the caller's choosing.

enum class WatchState { Up, Late, Silent, Paused, NeverHeard };

// "up", "late", "silent", "paused", "never_heard": the names in JSON, in the
// metrics and in the index.
const char* WatchStateName(WatchState state);
// "never heard" and the rest as a person reads them.
const char* WatchStateText(WatchState state);

struct WatchDefaults {
    std::int64_t Period = 24 * 3600;
    std::int64_t Grace = 24 * 3600;
    // No mail at all for this long: the mailbox or the receiver is broken.
    std::int64_t FleetAlarmAfter = 6 * 3600;
};

// up while younger than period, late inside the grace that follows, silent
// after it; paused before pausedUntil; never heard without a transmission
// (lastReceived 0).
WatchState StateAt(std::int64_t now, std::int64_t lastReceived, std::int64_t period,
                   std::int64_t grace, std::int64_t pausedUntil);

struct WatchedMachine {
    std::string Serial;
    std::string Customer;
    std::string Line;
    std::int64_t LastReceived = 0; // 0: never
    std::int64_t Period = 0;       // in force: the machine's, else its customer's, else the default
    std::int64_t Grace = 0;
    std::int64_t PausedUntil = 0;
    WatchState State = WatchState::Up;
};

struct FleetStatus {
    std::int64_t LastMail = 0; // the last mail of any kind, accepted or not; 0: none yet
    bool Alarm = false;
};

// Every machine, heard or only registered, with its state at now; ordered by
// customer and serial. The default period and grace are those stored in the
// index (StoredWatchDefaults), the fallback's where none is stored.
std::vector<WatchedMachine> WatchMachines(Index& index, std::int64_t now, const WatchDefaults& fallback);
FleetStatus FleetAt(Index& index, std::int64_t now, const WatchDefaults& defaults);

// Registers machines that have not transmitted yet (they count as never
// heard until they do): a CSV file of serial, customer, line, with or
// without a heading. All or nothing: a bad row names its line and imports
// nothing. Returns the number of machines new to the register.
struct ImportResult {
    int Added = 0;
    int Known = 0;
};
// Each value must pass ingest's check of info values under `limits`.
bool ImportMachines(Index& index, const std::string& csvText, std::int64_t now, ImportResult& result,
                    std::string& error, const ReceiverLimits& limits = {});

// The watch settings of a customer (by name) or a machine (by serial). An
// empty optional leaves a setting as it is; a value of 0 puts it back to the
// default (for the pause: ends it). False with the reason when there is no
// such customer or machine.
struct WatchSettingChange {
    std::optional<std::int64_t> Period;
    std::optional<std::int64_t> Grace;
    std::optional<std::int64_t> PausedUntil; // machines only
};
// The default period and grace of every machine without one of its own or
// of its customer: stored in the index, so that every command that judges
// machines, on every host, judges them alike. 0 goes back to the built-in
// default.
WatchDefaults StoredWatchDefaults(Index& index, const WatchDefaults& fallback);
void SetWatchDefaults(Index& index, const WatchSettingChange& change);
bool SetCustomerWatch(Index& index, const std::string& customer, const WatchSettingChange& change,
                      std::string& error);
bool SetMachineWatch(Index& index, const std::string& serial, const WatchSettingChange& change,
                     std::string& error);

// "90s", "15m", "24h", "7d": seconds; false when it is none of them, not
// positive, or a number without its unit.
bool ParseDuration(const std::string& text, std::int64_t& seconds);
// "2026-12-24" (midnight UTC) or "2026-12-24T08:00:00Z": Unix time; false
// for any other form and for a day or time that does not exist.
bool ParseUtcTime(const std::string& text, std::int64_t& unixTime);
std::string IsoUtc(std::int64_t unixTime); // "" for 0
// A span for people: "12 s", "42 min", "30 h", "5 d".
std::string AgeText(std::int64_t seconds);

// The digest: what changed since the last one that was sent.
struct DigestChange {
    WatchedMachine Machine;
    std::string Before; // the state the last digest told, "" when it told none
};
struct Digest {
    bool Due = true;               // false: the last one is younger than the interval
    std::int64_t NextDue = 0;      // when not due
    std::int64_t LastSent = 0;     // 0: never
    std::vector<DigestChange> Changes; // by customer, then serial
    bool FleetChanged = false;
    FleetStatus Fleet;
    bool Empty() const { return Changes.empty() && !FleetChanged; }
    std::string Subject() const;
    std::string Body(std::int64_t now) const;
    // The same content for the webhook: subject, times, the fleet, and each
    // change with its machine, state before and after and last transmission.
    std::string Json(std::int64_t now) const;
};

// What a digest at now would tell: machines that went silent, came back or
// are registered and were never heard, and the fleet alarm's start or end.
// Late and paused machines are not news; a machine's first digest tells it
// only when it is silent or never heard.
Digest PrepareDigest(Index& index, std::int64_t now, std::int64_t interval, const WatchDefaults& defaults);
// After the digest went out: what it told becomes what the next one
// compares with. One transaction.
void RecordDigest(Index& index, const Digest& digest, std::int64_t now);

// Where the digest goes: through the client's own SMTP transport.
struct DigestMailSettings {
    std::string To; // comma-separated addresses; empty: no mail (the webhook only)
    TMachineAccountCFG Account;
    TMachineAccountOptions Options;
    WebhookSettings Webhook; // Url empty: no webhook
    std::int64_t Interval = 24 * 3600;
    WatchDefaults Defaults;
};
enum class DigestOutcome { NotDue, NothingChanged, Sent, Failed };
// One run of the watch at now: prepares the digest, sends it when it is due
// and tells something (by mail, to the webhook, or both), and only then
// records it: a digest that did not reach every configured way is told
// again, by every way, by the next run (a repeated word is better than a lost
// one). message: what happened, for the user.
DigestOutcome SendDigest(Index& index, std::int64_t now, const DigestMailSettings& settings, std::string& message);
