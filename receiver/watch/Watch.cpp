/*
 * Judges how long machines have been quiet and tells people when that changes. WatchMachines
 * settles the period and grace in force for a machine and StateAt turns them into a state,
 * computed afresh from the time passed in. PrepareDigest compares these states with what
 * watch_state says was last told, Digest words the difference, and SendDigest delivers it.
 * RecordDigest must come only after delivery, since it makes the changes count as told. The other
 * functions store watch settings, import the list of expected machines and parse durations and
 * times.
 */
#include "receiver/watch/Watch.h"

#include "receiver/store/Index.h"
#include "receiver/mail/Json.h"
#include "receiver/mail/Recognise.h"

#include "platform/Text.h"

#include <Poco/Data/RecordSet.h>
#include <Poco/Data/Statement.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>

using namespace Poco::Data::Keywords;
using Poco::Data::RecordSet;
using Poco::Data::Statement;

namespace {

// The digest reports only crossings of this line, so a machine going from up to late stays
// unmentioned.
bool Bad(WatchState state) { return state == WatchState::Silent || state == WatchState::NeverHeard; }

// Mail values in a plain-text mail: control characters shown, not obeyed.
std::string Printable(const std::string& text) {
    // The bytes are taken as unsigned: as negative chars, those of UTF-8 letters would compare
    // below 0x20 and turn into question marks. A line feed in a name becomes "?" and cannot break
    // a line of the mail.
    std::string out;
    for (unsigned char c : text)
        out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    return out;
}


// One field of a CSV line (RFC 4180 quoting); false on a broken quote.
bool SplitCsv(const std::string& line, std::vector<std::string>& fields) {
    // Walks the line once, with `quoted` telling whether a comma separates or belongs to the text.
    // For example, "a ""b""",c gives the two fields a "b" and c.
    fields.clear();
    std::string field;
    bool quoted = false, wasQuoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // A doubled quote stands for one; the second is skipped here, or it would be taken as
            // the closing one.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"' && field.empty() && !wasQuoted) {
            // A quote opens a quoted field only at the field's very start. Further in it is plain
            // text, so 5" pipe keeps its quote.
            quoted = wasQuoted = true;
        } else if (c == ',') {
            fields.push_back(field);
            field.clear();
            wasQuoted = false;
        } else {
            field += c;
        }
    }
    if (quoted)
        return false;
    // The last field has no comma after it and is added here; a line ending in a comma therefore
    // yields an empty last field.
    fields.push_back(field);
    return true;
}

// Strips spaces and tabs only. For blank text both searches find nothing, and the empty string is
// returned before the length is computed.
std::string Trim(const std::string& text) {
    const std::size_t a = text.find_first_not_of(" \t");
    const std::size_t b = text.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
}

// The values end up beside those of the info blocks, and a machine
// registered here is the one its mails name: ingest's rule for each, so that
// no value is registered that a mail could never carry.
bool UsableValue(const std::string& value, InfoKey key, const ReceiverLimits& limits, std::string& why) {
    if (value.empty()) {
        why = "is empty";
        return false;
    }
    // A customer or line name is checked beside a filler serial, so that the values given to
    // CheckInfoValues hold a serial in every case.
    InfoBlockValues values;
    values[key] = value;
    if (key != InfoKey::LineSerial)
        values[InfoKey::LineSerial] = "S";
    Refusal refusal;
    if (CheckInfoValues(values, limits, refusal))
        return true;
    // The refusal names the info block's key; here the column is named.
    const auto& text = InfoBlockKeys()[static_cast<std::size_t>(key)];
    // The key's text is used without its last character. When the refusal starts with that name,
    // the name is cut off, so that the caller can put its own column name in front of `why`. The
    // lookup needs InfoBlockKeys in the order of the InfoKey values.
    const std::string keyName(text.substr(0, text.size() - 1));
    why = refusal.Detail.rfind(keyName + " ", 0) == 0 ? refusal.Detail.substr(keyName.size() + 1) : refusal.Detail;
    return false;
}

} // namespace

// These names are also stored data: RecordDigest writes them to watch_state and PrepareDigest
// compares against them, and the metrics use them as label values. Renaming one would leave rows
// already stored unrecognised.
const char* WatchStateName(WatchState state) {
    switch (state) {
    case WatchState::Up: return "up";
    case WatchState::Late: return "late";
    case WatchState::Silent: return "silent";
    case WatchState::Paused: return "paused";
    case WatchState::NeverHeard: return "never_heard";
    }
    return "?";
}

const char* WatchStateText(WatchState state) {
    return state == WatchState::NeverHeard ? "never heard" : WatchStateName(state);
}

// The order of the tests decides: a running pause hides everything else, and it ends at the very
// second pausedUntil names. With a period of 86400 and a grace of 3600, an age of 86399 is up,
// 86400 to 89999 is late, and 90000 is silent. An arrival stamped later than `now` gives a
// negative age and counts as up for any positive period.
WatchState StateAt(std::int64_t now, std::int64_t lastReceived, std::int64_t period, std::int64_t grace,
                   std::int64_t pausedUntil) {
    if (pausedUntil > now)
        return WatchState::Paused;
    if (lastReceived <= 0)
        return WatchState::NeverHeard;
    const std::int64_t age = now - lastReceived;
    if (age < period)
        return WatchState::Up;
    if (age < period + grace)
        return WatchState::Late;
    return WatchState::Silent;
}

// Lays the stored rows over the fallback, name by name. A missing row, an unknown name or a value
// that is not positive changes nothing, and FleetAlarmAfter comes from the fallback unaltered.
WatchDefaults StoredWatchDefaults(Index& index, const WatchDefaults& fallback) {
    WatchDefaults defaults = fallback;
    std::vector<std::string> names;
    std::vector<Poco::Int64> seconds;
    index.Session() << "SELECT name, seconds FROM watch_defaults", into(names), into(seconds),
        Poco::Data::Keywords::now;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (seconds[i] <= 0)
            continue;
        if (names[i] == "period")
            defaults.Period = seconds[i];
        else if (names[i] == "grace")
            defaults.Grace = seconds[i];
    }
    return defaults;
}

// An absent value leaves its setting alone, a positive one is stored, and zero or less deletes the
// row, so that the caller's fallback applies again. Period and grace change together or not at
// all.
void SetWatchDefaults(Index& index, const WatchSettingChange& change) {
    Poco::Data::Session& s = index.Session();
    auto set = [&](const char* name, const std::optional<std::int64_t>& value) {
        if (!value)
            return;
        if (*value > 0)
            s << index.Sql("INSERT INTO watch_defaults (name, seconds) VALUES (?, ?)"
                           " ON CONFLICT (name) DO UPDATE SET seconds = excluded.seconds"),
                bind(std::string(name)), bind(static_cast<Poco::Int64>(*value)), Poco::Data::Keywords::now;
        else
            s << index.Sql("DELETE FROM watch_defaults WHERE name = ?"), bind(std::string(name)),
                Poco::Data::Keywords::now;
    };
    s.begin();
    try {
        set("period", change.Period);
        set("grace", change.Grace);
        s.commit();
    } catch (...) {
        // Ends the transaction before the exception goes on, so that the shared session is not
        // left inside it.
        s.rollback();
        throw;
    }
}

// Lists machines that have a row in the machines table and, after them, registered ones whose
// serial has none there; the NOT EXISTS keeps a machine from appearing twice once it has
// transmitted.
std::vector<WatchedMachine> WatchMachines(Index& index, std::int64_t now, const WatchDefaults& fallback) {
    const WatchDefaults defaults = StoredWatchDefaults(index, fallback);
    Statement select(index.Session());
    // The halves of the UNION are matched by position and the result takes its column names from
    // the first, so both must keep the same order. The LEFT JOIN keeps a registered machine even
    // where its customer has no row.
    select << "SELECT m.serial AS serial, c.name AS customer, l.name AS line,"
              " m.period_seconds AS machine_period, m.grace_seconds AS machine_grace,"
              " m.paused_until AS paused_until, c.period_seconds AS customer_period,"
              " c.grace_seconds AS customer_grace,"
              // The newest accepted arrival, kept on the machine's row.
              " m.last_seen AS last_received"
              " FROM machines m JOIN customers c ON c.id = m.customer_id JOIN lines l ON l.id = m.line_id"
              " UNION ALL"
              " SELECT r.serial, r.customer, r.line, NULL, NULL, NULL, c.period_seconds, c.grace_seconds, NULL"
              " FROM registered_machines r LEFT JOIN customers c ON c.name = r.customer"
              " WHERE NOT EXISTS (SELECT 1 FROM machines m WHERE m.serial = r.serial)";
    select.execute();
    RecordSet rows(select);
    std::vector<WatchedMachine> out;
    out.reserve(rows.rowCount());
    for (bool more = rows.moveFirst(); more; more = rows.moveNext()) {
        WatchedMachine m;
        m.Serial = ColumnText(rows, "serial");
        m.Customer = ColumnText(rows, "customer");
        m.Line = ColumnText(rows, "line");
        m.LastReceived = ColumnNumber(rows, "last_received");
        const std::int64_t machinePeriod = ColumnNumber(rows, "machine_period");
        const std::int64_t customerPeriod = ColumnNumber(rows, "customer_period");
        const std::int64_t machineGrace = ColumnNumber(rows, "machine_grace");
        const std::int64_t customerGrace = ColumnNumber(rows, "customer_grace");
        // The first positive value wins: the machine's, then the customer's, then the default.
        // With no machine period, a customer period of 172800 and a default of 86400, the result
        // is 172800. Period and grace are settled separately, so a machine can have a period of
        // its own with its customer's grace.
        m.Period = machinePeriod > 0 ? machinePeriod : customerPeriod > 0 ? customerPeriod : defaults.Period;
        m.Grace = machineGrace > 0 ? machineGrace : customerGrace > 0 ? customerGrace : defaults.Grace;
        m.PausedUntil = ColumnNumber(rows, "paused_until");
        m.State = StateAt(now, m.LastReceived, m.Period, m.Grace, m.PausedUntil);
        out.push_back(std::move(m));
    }
    // Digest::Body starts a heading whenever the customer changes, so this order is what gives
    // each customer a single block.
    std::sort(out.begin(), out.end(), [](const WatchedMachine& a, const WatchedMachine& b) {
        return a.Customer != b.Customer ? a.Customer < b.Customer : a.Serial < b.Serial;
    });
    return out;
}

// Looks at mail of any kind, so rejected mail without a machine also shows that mail gets through.
// Once something has arrived, the alarm starts when the last mail is exactly FleetAlarmAfter
// seconds old: with 600 and a last mail at 1000, at 1600.
FleetStatus FleetAt(Index& index, std::int64_t now, const WatchDefaults& defaults) {
    FleetStatus fleet;
    std::vector<Poco::Int64> last;
    // The newest accepted mail is a machine's last_seen; the others carry no machine.
    index.Session() << "SELECT MAX(received) FROM (SELECT MAX(last_seen) AS received FROM machines"
                       " UNION ALL SELECT MAX(received) FROM transmissions WHERE machine_id IS NULL) AS newest",
        into(last), Poco::Data::Keywords::now;
    fleet.LastMail = last.empty() ? 0 : last.front();
    if (fleet.LastMail > 0) {
        fleet.Alarm = now - fleet.LastMail >= defaults.FleetAlarmAfter;
    } else {
        // Nothing ever arrived: an alarm once there are machines that should send.
        Poco::Int64 registered = 0;
        index.Session() << "SELECT COUNT(*) FROM registered_machines", into(registered), Poco::Data::Keywords::now;
        fleet.Alarm = registered > 0;
    }
    return fleet;
}

// Works in two passes: the whole text is parsed and checked before the first write, so a bad line
// leaves the database untouched, and then the rows go in within one transaction. A bad list
// returns false with its line number in `error`, while database errors are thrown. The counts in
// `result` hold only when this returns true.
bool ImportMachines(Index& index, const std::string& csvText, std::int64_t now, ImportResult& result,
                    std::string& error, const ReceiverLimits& limits) {
    struct Row {
        std::string Serial, Customer, Line;
    };
    std::vector<Row> rows;
    // Remembers the line on which a serial first appeared, for the message about a duplicate.
    std::map<std::string, int> lineOf;
    std::size_t start = 0;
    // A UTF-8 byte order mark would otherwise stick to the first field, and the heading would not
    // be recognised.
    if (csvText.compare(0, 3, "\xEF\xBB\xBF") == 0)
        start = 3;
    int number = 0;
    while (start < csvText.size()) {
        // Lines are cut before quotes are looked at, so a quoted field cannot span lines; one that
        // tries is reported as a quote not closed.
        std::size_t end = csvText.find('\n', start);
        if (end == std::string::npos)
            end = csvText.size();
        std::string line = csvText.substr(start, end - start);
        start = end + 1;
        // Counted before blank lines are skipped, so that the number in a message is the one an
        // editor shows.
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (Trim(line).empty())
            continue;
        std::vector<std::string> fields;
        if (!SplitCsv(line, fields)) {
            error = "line " + std::to_string(number) + ": a quote is not closed";
            return false;
        }
        for (auto& field : fields)
            field = Trim(field);
        if (fields.size() != 3) {
            error = "line " + std::to_string(number) + ": " + std::to_string(fields.size()) +
                    " fields instead of three (serial, customer, line)";
            return false;
        }
        // A line whose first field is "serial", in any letter case, counts as a heading only until
        // the first machine has been taken; after that it is data.
        if (rows.empty() && lineOf.empty() && platform::AsciiLowerCopy(fields[0]) == "serial")
            continue; // the heading
        // Both arrays follow the order of the columns, as the loop uses one index for the names,
        // the keys and the fields.
        static const char* kNames[] = {"serial", "customer", "line"};
        static const InfoKey kKeys[] = {InfoKey::LineSerial, InfoKey::Customer, InfoKey::LineName};
        for (int i = 0; i < 3; ++i) {
            std::string why;
            if (!UsableValue(fields[static_cast<std::size_t>(i)], kKeys[i], limits, why)) {
                error = "line " + std::to_string(number) + ": the " + kNames[i] + " " + why;
                return false;
            }
        }
        const auto [at, inserted] = lineOf.emplace(fields[0], number);
        if (!inserted) {
            error = "line " + std::to_string(number) + ": the serial " + fields[0] + " is on line " +
                    std::to_string(at->second) + " already";
            return false;
        }
        rows.push_back({fields[0], fields[1], fields[2]});
    }
    if (rows.empty()) {
        error = "the file lists no machine";
        return false;
    }
    Poco::Data::Session& s = index.Session();
    result = {};
    s.begin();
    try {
        for (const Row& row : rows) {
            // The customer's watch settings apply before its first mail.
            s << index.Sql("INSERT INTO customers (name) VALUES (?) ON CONFLICT DO NOTHING"), bind(row.Customer),
                Poco::Data::Keywords::now;
            // Looked up first rather than written with one upsert, so that new and known machines
            // can be counted apart.
            Poco::Int64 known = 0;
            s << index.Sql("SELECT COUNT(*) FROM registered_machines WHERE serial = ?"), into(known),
                bind(row.Serial), Poco::Data::Keywords::now;
            if (known > 0) {
                // The registration time stays that of the first import. A row with the same values
                // counts as known too.
                s << index.Sql("UPDATE registered_machines SET customer = ?, line = ? WHERE serial = ?"),
                    bind(row.Customer), bind(row.Line), bind(row.Serial), Poco::Data::Keywords::now;
                ++result.Known;
                continue;
            }
            s << index.Sql("INSERT INTO registered_machines (serial, customer, line, registered)"
                           " VALUES (?, ?, ?, ?)"),
                bind(row.Serial), bind(row.Customer), bind(row.Line), bind(static_cast<Poco::Int64>(now)), Poco::Data::Keywords::now;
            ++result.Added;
        }
        s.commit();
    } catch (...) {
        s.rollback();
        throw;
    }
    return true;
}

namespace {

// Serves both customers and machines. The table and column names are pasted into the SQL, so
// callers must pass fixed names; only the key and the values are bound. The key must exist
// already, so a machine that is registered but has no row in the machines table is refused.
bool SetWatch(Index& index, const std::string& table, const std::string& keyColumn, const std::string& key,
              const WatchSettingChange& change, std::string& error) {
    Poco::Data::Session& s = index.Session();
    Poco::Int64 count = 0;
    s << index.Sql("SELECT COUNT(*) FROM " + table + " WHERE " + keyColumn + " = ?"), into(count), bind(key),
        Poco::Data::Keywords::now;
    if (count == 0) {
        error = table == "machines" ? "no machine with the serial " + Printable(key) + " has transmitted yet"
                                    : "no customer named " + Printable(key);
        return false;
    }
    // Zero or less stores NULL, which hands the choice back to the next level in WatchMachines:
    // from the machine to its customer, from the customer to the defaults. For paused_until it
    // ends the pause.
    auto set = [&](const char* column, const std::optional<std::int64_t>& value) {
        if (!value)
            return;
        if (*value > 0)
            s << index.Sql("UPDATE " + table + " SET " + column + " = ? WHERE " + keyColumn + " = ?"),
                bind(static_cast<Poco::Int64>(*value)), bind(key), Poco::Data::Keywords::now;
        else
            s << index.Sql("UPDATE " + table + " SET " + column + " = NULL WHERE " + keyColumn + " = ?"),
                bind(key), Poco::Data::Keywords::now;
    };
    s.begin();
    try {
        set("period_seconds", change.Period);
        set("grace_seconds", change.Grace);
        // Only the machines table is given this column; for customers, the caller has refused a
        // pause beforehand.
        if (table == "machines")
            set("paused_until", change.PausedUntil);
        s.commit();
    } catch (...) {
        s.rollback();
        throw;
    }
    return true;
}

} // namespace

bool SetCustomerWatch(Index& index, const std::string& customer, const WatchSettingChange& change,
                      std::string& error) {
    // Any pause value is refused, even one that would clear a pause, and before anything is
    // written: a period in the same change is not stored either.
    if (change.PausedUntil) {
        error = "a pause is set per machine";
        return false;
    }
    return SetWatch(index, "customers", "name", customer, change, error);
}

bool SetMachineWatch(Index& index, const std::string& serial, const WatchSettingChange& change,
                     std::string& error) {
    return SetWatch(index, "machines", "serial", serial, change, error);
}

// Takes a positive whole number followed directly by one unit: "2d" gives 172800. The first
// character must be a digit because strtoll would also accept leading blanks and a sign. `seconds`
// is written only on success.
bool ParseDuration(const std::string& text, std::int64_t& seconds) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || value <= 0)
        return false;
    // A bare number is refused: "1" was once taken for one second where a
    // day was meant.
    const std::string unit = end;
    // The unit is all that follows the digits, so "1h30m", "1 d" and "1D" match none of the cases
    // and are refused.
    long long factor;
    if (unit == "s")
        factor = 1;
    else if (unit == "m")
        factor = 60;
    else if (unit == "h")
        factor = 3600;
    else if (unit == "d")
        factor = 86400;
    else
        return false;
    // Dividing the limit instead of multiplying the value keeps the test itself from overflowing.
    // For days the largest number accepted is 12725829.
    if (value > (1LL << 40) / factor)
        return false;
    seconds = value * factor;
    return true;
}

namespace {

// Exactly `width` digits at text[at].
bool Digits(const std::string& text, std::size_t at, std::size_t width, int& value) {
    // Tested before any character is read, so a text that is too short fails here. Signs and
    // blanks are refused, which a library number parser might let through.
    if (at + width > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

// Accepts "2027-03-01", meaning midnight UTC, and "2027-03-01T08:30:00Z", and nothing between or
// beyond these. `unixTime` is written only on success.
bool ParseUtcTime(const std::string& text, std::int64_t& unixTime) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length is tested before the separators are indexed; the first Digits call checks its own
    // four characters.
    if (!Digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, month) ||
        text[7] != '-' || !Digits(text, 8, 2, day))
        return false;
    if (text.size() != 10) {
        if (text.size() != 20 || text[10] != 'T' || !Digits(text, 11, 2, hour) || text[13] != ':' ||
            !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second) || text[19] != 'Z')
            return false;
    }
    // The day has no upper bound here, because it depends on the month; converting the time back
    // below settles it. A leap second, written as 60, is refused.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
        return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const std::time_t t = timegm(&tm);
    // timegm carries a day past the month's end into the next month
    // (2027-02-30 becomes 2027-03-02): such a date does not exist.
    std::tm back{};
    // The first second of 1970 is refused as well: 0 stands for "no time" in IsoUtc and StateAt.
    if (t <= 0 || !gmtime_r(&t, &back) || back.tm_mday != day || back.tm_mon != month - 1 ||
        back.tm_year != year - 1900)
        return false;
    unixTime = static_cast<std::int64_t>(t);
    return true;
}

// Rounds down to one unit: 119 seconds are "1 min". Hours run up to two days, so 172799 seconds
// are "47 h" and 172800 are "2 d". A negative age, from an arrival later than `now`, shows as "0
// s".
std::string AgeText(std::int64_t seconds) {
    if (seconds < 0)
        seconds = 0;
    if (seconds < 60)
        return std::to_string(seconds) + " s";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + " min";
    if (seconds < 48 * 3600)
        return std::to_string(seconds / 3600) + " h";
    return std::to_string(seconds / 86400) + " d";
}

// Zero or less means no time and gives an empty string, so callers that want a word or null for it
// test the value first. ParseUtcTime reads this form back.
std::string IsoUtc(std::int64_t unixTime) {
    if (unixTime <= 0)
        return "";
    const std::time_t t = static_cast<std::time_t>(unixTime);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Only reads; nothing counts as told until RecordDigest runs, so it may be called again with the
// same outcome for the same data and time.
Digest PrepareDigest(Index& index, std::int64_t now, std::int64_t interval, const WatchDefaults& defaults) {
    Digest digest;
    Poco::Data::Session& s = index.Session();
    std::vector<Poco::Int64> lastSent;
    std::vector<std::string> lastFleet;
    s << "SELECT sent, fleet FROM watch_digests ORDER BY sent DESC, id DESC LIMIT 1", into(lastSent),
        into(lastFleet), Poco::Data::Keywords::now;
    digest.LastSent = lastSent.empty() ? 0 : lastSent.front();
    // With a last digest at 1000 and an interval of 3600, 4599 is too early and 4600 is due. The
    // interval runs from the last recorded digest, so after a quiet stretch a change can be told
    // at the next run.
    if (digest.LastSent > 0 && now - digest.LastSent < interval) {
        digest.Due = false;
        digest.NextDue = digest.LastSent + interval;
        return digest;
    }
    // The state last told for a serial. A serial without an entry has never been in a recorded
    // digest.
    std::map<std::string, std::string> told;
    {
        std::vector<std::string> serials, states;
        s << "SELECT serial, reported FROM watch_state", into(serials), into(states), Poco::Data::Keywords::now;
        for (std::size_t i = 0; i < serials.size(); ++i)
            told[serials[i]] = states[i];
    }
    for (WatchedMachine& m : WatchMachines(index, now, defaults)) {
        // A paused machine is left out and what was last told about it stays stored; after the
        // pause it is compared with that.
        if (m.State == WatchState::Paused)
            continue;
        const auto it = told.find(m.Serial);
        const bool bad = Bad(m.State);
        // A machine never told about is news only when it is bad; a new one that works appears in
        // no digest. The empty second value marks that there was no earlier state.
        if (it == told.end()) {
            if (bad)
                digest.Changes.push_back({std::move(m), ""});
            continue;
        }
        // Compares good with bad rather than state with state. A machine told as silent that is
        // now late is reported as back; when it then becomes up nothing is said, and when it falls
        // silent again it is reported anew.
        const bool wasBad = it->second == WatchStateName(WatchState::Silent) ||
                            it->second == WatchStateName(WatchState::NeverHeard);
        if (bad != wasBad)
            digest.Changes.push_back({std::move(m), it->second});
    }
    digest.Fleet = FleetAt(index, now, defaults);
    // Before the first digest the fleet counts as not in alarm, so only an alarm is news then.
    const bool fleetWasAlarm = !lastFleet.empty() && lastFleet.front() == "alarm";
    digest.FleetChanged = digest.Fleet.Alarm != fleetWasAlarm;
    return digest;
}

// Writes only the machines in the digest; the others keep the state last told. The watch_digests
// row starts the next interval and keeps the fleet's state for the next comparison. Both go into
// one transaction, so that the told states and the digest they belong to cannot drift apart.
void RecordDigest(Index& index, const Digest& digest, std::int64_t now) {
    Poco::Data::Session& s = index.Session();
    s.begin();
    try {
        for (const DigestChange& change : digest.Changes) {
            const std::string state = WatchStateName(change.Machine.State);
            s << index.Sql("INSERT INTO watch_state (serial, reported, reported_at) VALUES (?, ?, ?)"
                           " ON CONFLICT (serial) DO UPDATE SET reported = excluded.reported,"
                           " reported_at = excluded.reported_at"),
                bind(change.Machine.Serial), bind(state), bind(static_cast<Poco::Int64>(now)), Poco::Data::Keywords::now;
        }
        s << index.Sql("INSERT INTO watch_digests (sent, changes, fleet) VALUES (?, ?, ?)"),
            bind(static_cast<Poco::Int64>(now)), bind(static_cast<Poco::Int64>(digest.Changes.size())),
            bind(std::string(digest.Fleet.Alarm ? "alarm" : "ok")), Poco::Data::Keywords::now;
        s.commit();
    } catch (...) {
        s.rollback();
        throw;
    }
}

// A change that is neither silent nor never heard counts as back, late machines included; this
// holds because PrepareDigest leaves out paused ones. One silent and two returned machines give
// "Machine watch: 1 machine went silent, 2 came back".
std::string Digest::Subject() const {
    int silent = 0, back = 0, never = 0;
    for (const DigestChange& c : Changes) {
        if (c.Machine.State == WatchState::Silent)
            ++silent;
        else if (c.Machine.State == WatchState::NeverHeard)
            ++never;
        else
            ++back;
    }
    std::string subject = "Machine watch:";
    // The first part follows the colon after a space; every part added turns the separator into a
    // comma for the next.
    std::string sep = " ";
    if (FleetChanged) {
        subject += Fleet.Alarm ? " no mail arrives at all" : " mail arrives again";
        sep = ", ";
    }
    if (silent > 0) {
        subject += sep + std::to_string(silent) + (silent == 1 ? " machine" : " machines") + " went silent";
        sep = ", ";
    }
    if (back > 0) {
        subject += sep + std::to_string(back) + " came back";
        sep = ", ";
    }
    if (never > 0)
        subject += sep + std::to_string(never) + " never heard";
    return subject;
}

std::string Digest::Body(std::int64_t now) const {
    std::string body = LastSent > 0 ? "Changes since the last digest of " + IsoUtc(LastSent) + ":\n\n"
                                    : "Changes since the watch began:\n\n";
    if (FleetChanged) {
        if (Fleet.Alarm)
            body += Fleet.LastMail > 0 ? "NO MAIL AT ALL has arrived since " + IsoUtc(Fleet.LastMail) + " (" +
                                             AgeText(now - Fleet.LastMail) +
                                             "): the mailbox or the receiver may be broken.\n\n"
                                       : "NO MAIL AT ALL has arrived yet: the mailbox or the receiver may be broken.\n\n";
        else
            body += "Mail arrives again; the last at " + IsoUtc(Fleet.LastMail) + ".\n\n";
    }
    std::string customer;
    // Needed besides the comparison of names: a first customer with an empty name would equal the
    // initial value and get no heading.
    bool first = true;
    for (const DigestChange& c : Changes) {
        const WatchedMachine& m = c.Machine;
        if (first || m.Customer != customer) {
            body += std::string(first ? "" : "\n") + Printable(m.Customer) + "\n";
            customer = m.Customer;
            first = false;
        }
        const char* what = m.State == WatchState::Silent       ? "went silent"
                           : m.State == WatchState::NeverHeard ? "never heard"
                                                               : "came back";
        body += "  " + Printable(m.Serial) + " (" + Printable(m.Line) + "): " + what + "; last transmission " +
                (m.LastReceived > 0 ? IsoUtc(m.LastReceived) + " (" + AgeText(now - m.LastReceived) + " ago)"
                                    : std::string("none")) +
                "\n";
    }
    return body;
}

// Names go to JsonString as they are, while "text" carries the mail's body with control characters
// already replaced. Times that are not set become null, as does "before" for a machine first told
// about now.
std::string Digest::Json(std::int64_t now) const {
    auto time = [](std::int64_t t) { return t > 0 ? JsonString(IsoUtc(t)) : std::string("null"); };
    std::string out = "{\"subject\": " + JsonString(Subject()) + ", \"sent\": " + time(now) +
                      ", \"since\": " + time(LastSent) + ", \"fleet\": {\"alarm\": " +
                      (Fleet.Alarm ? "true" : "false") + ", \"changed\": " + (FleetChanged ? "true" : "false") +
                      ", \"last_mail\": " + time(Fleet.LastMail) + "}, \"changes\": [";
    for (std::size_t i = 0; i < Changes.size(); ++i) {
        const DigestChange& c = Changes[i];
        out += std::string(i ? ", " : "") + "{\"serial\": " + JsonString(c.Machine.Serial) +
               ", \"customer\": " + JsonString(c.Machine.Customer) + ", \"line\": " + JsonString(c.Machine.Line) +
               ", \"state\": " + JsonString(WatchStateName(c.Machine.State)) + ", \"before\": " +
               (c.Before.empty() ? std::string("null") : JsonString(c.Before)) +
               ", \"last_received\": " + time(c.Machine.LastReceived) + "}";
    }
    return out + "], \"text\": " + JsonString(Body(now)) + "}";
}

DigestOutcome SendDigest(Index& index, std::int64_t now, const DigestMailSettings& settings, std::string& message) {
    const Digest digest = PrepareDigest(index, now, settings.Interval, settings.Defaults);
    if (!digest.Due) {
        message = "the next digest is due at " + IsoUtc(digest.NextDue);
        return DigestOutcome::NotDue;
    }
    // Nothing is recorded here, so a run without news does not restart the interval.
    if (digest.Empty()) {
        message = "nothing changed since the last digest; no mail sent";
        return DigestOutcome::NothingChanged;
    }
    // Collects the errors of both ways of delivery: the webhook is tried even when the mail
    // failed, and the message names each failure.
    std::string failures;
    if (!settings.To.empty()) {
        const std::string error = SendByMachineAccountWith(settings.Account, settings.Options, "", digest.Subject(),
                                                           digest.Body(now), settings.To, "statusReceiver watch");
        if (!error.empty())
            failures = "the digest was not sent: " + error;
    }
    if (!settings.Webhook.Url.empty()) {
        std::string error;
        if (!PostWebhook(settings.Webhook, digest.Json(now), &error))
            failures += (failures.empty() ? "" : "; ") + std::string("the digest was not posted: ") + error;
    }
    // A single failure leaves the whole digest unrecorded, so the next run finds the same changes
    // still untold. The way that worked may then deliver them twice; recording them here would
    // lose them for the one that failed.
    if (!failures.empty()) {
        message = failures + (settings.To.empty() || settings.Webhook.Url.empty()
                                  ? ""
                                  : "; the next run tells it again by mail and to the webhook");
        return DigestOutcome::Failed;
    }
    // If this throws, the digest is already out but not stored as told, and a later run reports
    // the changes again.
    RecordDigest(index, digest, now);
    message = std::string(settings.To.empty() ? "digest posted: " : "digest sent: ") + digest.Subject() +
              (!settings.To.empty() && !settings.Webhook.Url.empty() ? " (also posted to the webhook)" : "");
    return DigestOutcome::Sent;
}
