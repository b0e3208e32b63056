/*
 * Builds the whole Prometheus text as one string from the index and the time passed in. One sorted
 * snapshot from WatchMachines feeds three metric families, grouped transmissions rows become the
 * mail counters, and FleetAt gives the last two gauges. A family writes its HELP and TYPE lines
 * once and then its samples together, which is why the machines are walked three times. Text read
 * from the database passes through MetricsLabel before it goes between quotes.
 */
#include "receiver/watch/Metrics.h"

#include "receiver/store/Index.h"

#include <Poco/Data/Statement.h>

using namespace Poco::Data::Keywords;

// Works byte by byte: a raw quote would end the label value early and a raw line feed would split
// the sample in two. The bytes of a multi-byte UTF-8 character equal none of the three, so such
// text passes unchanged.
std::string MetricsLabel(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string MetricsText(Index& index, std::int64_t now, const WatchDefaults& defaults) {
    const auto machines = WatchMachines(index, now, defaults);
    std::string out;
    out.reserve(machines.size() * 400 + 2048);
    // Returns the labels without their braces, so that the state samples can append a label of
    // their own.
    auto machineLabels = [](const WatchedMachine& m) {
        return "serial=\"" + MetricsLabel(m.Serial) + "\",customer=\"" + MetricsLabel(m.Customer) + "\",line=\"" +
               MetricsLabel(m.Line) + "\"";
    };
    out += "# HELP statusreceiver_machine_last_transmission_timestamp_seconds Arrival time of the machine's last"
           " accepted transmission (machines never heard have none).\n"
           "# TYPE statusreceiver_machine_last_transmission_timestamp_seconds gauge\n";
    // A machine without an arrival gets no sample; a 0 here would read as an arrival in 1970.
    for (const WatchedMachine& m : machines)
        if (m.LastReceived > 0)
            out += "statusreceiver_machine_last_transmission_timestamp_seconds{" + machineLabels(m) + "} " +
                   std::to_string(m.LastReceived) + "\n";
    out += "# HELP statusreceiver_machine_state The machine's watch state: 1 for the state it is in, 0 for the others.\n"
           "# TYPE statusreceiver_machine_state gauge\n";
    // A state left out of this list would give a machine in that state 0 on every line.
    static const WatchState kStates[] = {WatchState::Up, WatchState::Late, WatchState::Silent, WatchState::Paused,
                                         WatchState::NeverHeard};
    for (const WatchedMachine& m : machines) {
        const std::string labels = machineLabels(m);
        for (WatchState state : kStates)
            out += "statusreceiver_machine_state{" + labels + ",state=\"" + WatchStateName(state) + "\"} " +
                   (m.State == state ? "1" : "0") + "\n";
    }
    out += "# HELP statusreceiver_machine_period_seconds The period in force for the machine.\n"
           "# TYPE statusreceiver_machine_period_seconds gauge\n";
    for (const WatchedMachine& m : machines)
        out += "statusreceiver_machine_period_seconds{" + machineLabels(m) + "} " + std::to_string(m.Period) + "\n";

    std::vector<std::string> statuses, reasons;
    std::vector<Poco::Int64> counts;
    // The CASE blanks the reason of anything not rejected, so accepted and duplicate mails make
    // one row each, while rejected ones make a row per reason. The three vectors fill in step and
    // share an index.
    index.Session() << "SELECT status, CASE WHEN status = 'rejected' THEN reason ELSE '' END, COUNT(*) FROM transmissions"
                       " GROUP BY 1, 2 ORDER BY 1, 2",
        into(statuses), into(reasons), into(counts), Poco::Data::Keywords::now;
    out += "# HELP statusreceiver_mails_total Mails ingested, by result (accepted, duplicate, rejected) and the"
           " reason of a rejection.\n"
           "# TYPE statusreceiver_mails_total counter\n";
    // The slots follow the order of kResults below.
    bool seen[3] = {false, false, false};
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        seen[0] |= statuses[i] == "accepted";
        seen[1] |= statuses[i] == "duplicate";
        seen[2] |= statuses[i] == "rejected";
        out += "statusreceiver_mails_total{result=\"" + MetricsLabel(statuses[i]) + "\",reason=\"" +
               MetricsLabel(reasons[i]) + "\"} " + std::to_string(counts[i]) + "\n";
    }
    // Each result is there from the start, so that a rate over it is defined.
    static const char* kResults[] = {"accepted", "duplicate", "rejected"};
    for (int i = 0; i < 3; ++i)
        if (!seen[i])
            out += std::string("statusreceiver_mails_total{result=\"") + kResults[i] + "\",reason=\"\"} 0\n";

    const FleetStatus fleet = FleetAt(index, now, defaults);
    out += "# HELP statusreceiver_last_mail_timestamp_seconds Arrival time of the last mail of any kind (0: none yet).\n"
           "# TYPE statusreceiver_last_mail_timestamp_seconds gauge\n"
           "statusreceiver_last_mail_timestamp_seconds " +
           std::to_string(fleet.LastMail) +
           "\n# HELP statusreceiver_fleet_alarm 1 when no mail at all arrived for the fleet alarm's time.\n"
           "# TYPE statusreceiver_fleet_alarm gauge\n"
           "statusreceiver_fleet_alarm " +
           (fleet.Alarm ? "1" : "0") + "\n";
    return out;
}
