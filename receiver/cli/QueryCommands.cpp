/*
 * Prints what the index knows about machines and their transmissions, for a person, as JSON or as
 * CSV. A static table pairs each command's usage text with a matcher, an optional check of its
 * arguments, a predicate and a run function. The run function opens the index and hands it to an
 * answer function, which fetches its rows and then formats them. Free text goes through Printable
 * for a person, JsonString for JSON and Csv for CSV, so a new text field needs the helper of its
 * format.
 */
#include "receiver/cli/Commands.h"

#include "receiver/cli/CommandSettings.h"
#include "receiver/mail/Json.h"
#include "receiver/store/Index.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

// The questions: `machines`, `show`, `rejected` and `export`, as text, JSON
// or CSV.

namespace {

using command::kDone;
using command::kFailure;
using command::Printable;
using command::Usage;

// Puts every value in quotes, so that commas and line breaks stay inside their field, and doubles
// each inner quote: a"b becomes "a""b". The apostrophe goes in before the quoting, so =1+1 is
// written as "'=1+1". An empty value gives ""; it is tested first because front() is undefined on
// an empty string.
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

// The object's closing brace must stay the last character: Show removes it to append more members.
// JsonString brings the quotes around each text, while the count is written bare, as a JSON
// number.
std::string MachineJson(const MachineRow& m) {
    return "{\"serial\": " + JsonString(m.Serial) + ", \"customer\": " + JsonString(m.Customer) +
           ", \"line\": " + JsonString(m.Line) + ", \"ctp_type\": " + JsonString(m.CtpType) +
           ", \"client_version\": " + JsonString(m.ClientVersion) + ", \"first_seen\": " +
           JsonString(IsoUtc(m.FirstSeen)) + ", \"last_received\": " + JsonString(IsoUtc(m.LastReceived)) +
           ", \"transmissions\": " + std::to_string(m.Transmissions) + "}";
}

// Shared by Show and Rejected, so a changed key shows up in both outputs. The source is joined
// with its key, "inbox" and "7" giving "inbox#7"; with an empty key the # is left out too.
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

int Machines(const CommandLine& options, Index& index) {
    const auto machines = index.Machines();
    if (options.Json) {
        std::printf("[");
        // The comma is printed before each element but the first, so none trails the last one.
        // With no machines the loop is skipped and the two printf calls around it give [] on one
        // line.
        for (std::size_t i = 0; i < machines.size(); ++i)
            std::printf("%s\n  %s", i ? "," : "", MachineJson(machines[i]).c_str());
        std::printf("%s]\n", machines.empty() ? "" : "\n");
    } else {
        // The widths are minimums: a longer value is not cut but pushes the rest of its row to the
        // right.
        for (const auto& m : machines)
            std::printf("%-20s %-24s %-20s %-16s %-20s %lld\n", Printable(m.Serial).c_str(),
                        Printable(m.Customer).c_str(), Printable(m.Line).c_str(),
                        Printable(m.CtpType).c_str(), IsoUtc(m.LastReceived).c_str(),
                        static_cast<long long>(m.Transmissions));
    }
    return kDone;
}

// Reads Positional[0] without a test of its own; the check in the table has to make sure that
// exactly one SERIAL is there. An unknown serial is a failure told on stderr, so stdout stays
// empty even with --json.
int Show(const CommandLine& options, Index& index) {
    const auto machine = index.Machine(options.Positional[0]);
    if (!machine) {
        std::fprintf(stderr, "statusReceiver: no machine with the serial %s\n",
                     Printable(options.Positional[0]).c_str());
        return kFailure;
    }
    const auto transmissions = index.TransmissionsOf(machine->Serial);
    const auto changes = index.InfoChangesOf(machine->Serial);
    if (options.Json) {
        std::string out = MachineJson(*machine);
        // Takes off the closing brace of MachineJson, so that history and info_changes become
        // members of the same object; the "]}" at the end closes it again.
        out.pop_back();
        out += ", \"history\": [";
        for (std::size_t i = 0; i < transmissions.size(); ++i)
            out += (i ? ", " : "") + TransmissionJson(transmissions[i]);
        out += "], \"info_changes\": [";
        // The separator is made a std::string first, because two character pointers cannot be
        // joined with +. In the history loop TransmissionJson already returns a string, so none is
        // needed there.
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

int Rejected(const CommandLine& options, Index& index) {
    const auto rejected = index.Rejected();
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

// The header and the row format list the same twelve columns in the same order; a new column has
// to go into both, at the same place. Rows end in CR LF, the line end usual for CSV.
int Export(const CommandLine&, Index& index) {
    std::printf("received,status,reason,serial,message_id,raw_sha256,zip_sha256,raw_size,zip_size,"
                "entries,stored_path,source\r\n");
    for (const auto& t : index.AllTransmissions())
        std::printf("%s,%s,%s,%s,%s,%s,%s,%lld,%lld,%lld,%s,%s\r\n", IsoUtc(t.Received).c_str(),
                    t.Status.c_str(), Csv(t.Reason).c_str(), Csv(t.Serial).c_str(), Csv(t.MessageId).c_str(),
                    t.RawSha256.c_str(), t.ZipSha256.c_str(), static_cast<long long>(t.RawSize),
                    static_cast<long long>(t.ZipSize), static_cast<long long>(t.Entries),
                    Csv(t.StoredPath).c_str(), Csv(t.Source + "#" + t.SourceKey).c_str());
    return kDone;
}

// A question's run: the index opened, then the answer.
std::function<int(const CommandRun&)> OnIndex(int (*answer)(const CommandLine&, Index&)) {
    // The function pointer is captured by value, so the returned function stays valid after this
    // call. The index lives in the unique_ptr for one run and is closed once the answer has
    // returned; exceptions pass on to the caller.
    return [answer](const CommandRun& run) {
        std::unique_ptr<Index> index = Index::Open(run.Database);
        return answer(run.Line, *index);
    };
}

// The predicate of commands that change nothing, the counterpart of Changes in WatchCommands.cpp,
// which returns true.
bool ReadsOnly(const CommandLine&) { return false; }

} // namespace

// The group is built on the first call and lives until the program ends, so callers may keep the
// reference. Its second list is empty: these commands add no settings of their own.
const CommandGroup& QueryCommands() {
    static const CommandGroup kGroup = {
        {
            {"  machines [--json]    every machine with its last accepted transmission\n",
             // `machines import` is the watch's.
             [](const CommandLine& line) {
                 // Together with the matcher in WatchCommands.cpp this splits `machines` in two,
                 // so that a line fits just one of them. The empty test must come first, as
                 // element 0 does not exist without arguments.
                 return line.Command == "machines" && (line.Positional.empty() || line.Positional[0] != "import");
             },
             nullptr, ReadsOnly, OnIndex(Machines)},
            {"  show SERIAL [--json] one machine, its transmissions and PC changes\n",
             [](const CommandLine& line) { return line.Command == "show"; },
             [](const CommandLine& line) {
                 // Show depends on this check when it reads its first argument.
                 if (line.Positional.size() != 1)
                     throw Usage("show needs one SERIAL");
             },
             ReadsOnly, OnIndex(Show)},
            {"  rejected [--json]    every rejected mail with its reason\n",
             [](const CommandLine& line) { return line.Command == "rejected"; }, nullptr, ReadsOnly,
             OnIndex(Rejected)},
            {"  export --csv         every transmission as CSV\n",
             [](const CommandLine& line) { return line.Command == "export"; },
             [](const CommandLine& line) {
                 // Export does not look at its options, so the flag is demanded here.
                 if (!line.Csv)
                     throw Usage("export needs --csv");
             },
             ReadsOnly, OnIndex(Export)},
        },
        {},
    };
    return kGroup;
}
