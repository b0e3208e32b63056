/*
 * Joins the command groups into one flag list, one usage text and one dispatcher. RunCommand picks
 * the command for a parsed line, lets it check its usage, prepares the store if it writes, and
 * hands over store and index location. Usage errors are thrown before the store is touched, while
 * a store that can't be prepared or a missing index file is printed and returned as kFailure.
 */
#include "receiver/cli/Commands.h"

#include "receiver/cli/CommandSettings.h"
#include "receiver/store/Store.h"

#include <cstdio>
#include <fstream>

namespace {

const std::vector<const CommandGroup*>& Groups() {
    // This order is the order of the usage text and of the search in RunCommand.
    static const std::vector<const CommandGroup*> kGroups = {&IngestCommands(), &QueryCommands(), &WatchCommands(),
                                                             &WebCommands()};
    return kGroups;
}

// The options of every command; --config is read apart, as it names where
// the others come from.
const std::vector<ValueFlag>& CommonFlags() {
    static const std::vector<ValueFlag> kFlags = {
        {"store"},
        {"db"},
        {"max-mail-bytes"},
        {"max-mime-parts"},
        {"max-header-fields"},
        {"max-attachment-bytes"},
        {"max-zip-entries"},
        {"max-unpacked-bytes"},
        {"max-expansion-ratio"},
        {"max-info-value-bytes"},
    };
    return kFlags;
}

// Spells out the default settings path that ParseCommandLine falls back to; change both together.
const char* kCommonUsage =
    "Options of every command:\n"
    "  --store DIR          the store (default /var/lib/statusReceiver)\n"
    "  --db URL             the index: a SQLite file or postgresql://...\n"
    "                       (default STORE/index.sqlite)\n"
    "  --config FILE        settings (default " "/etc/statusReceiver/statusReceiver.conf" ")\n"
    "  --max-mail-bytes N, --max-mime-parts N, --max-header-fields N,\n"
    "  --max-attachment-bytes N, --max-zip-entries N, --max-unpacked-bytes N,\n"
    "  --max-expansion-ratio N, --max-info-value-bytes N\n"
    "  --fleet-alarm-after D (6h)   (D: a duration with its unit: 90m, 24h, 7d)\n"
    "Exit codes: 0 done, 1 a failure, 2 wrong usage.\n";

} // namespace

const std::vector<ValueFlag>& AllValueFlags() {
    static const std::vector<ValueFlag> kFlags = [] {
        // The common flags come first, so a first-match search prefers them over a group's flag of
        // the same name.
        std::vector<ValueFlag> flags = CommonFlags();
        for (const CommandGroup* group : Groups())
            flags.insert(flags.end(), group->Flags.begin(), group->Flags.end());
        return flags;
    }();
    return kFlags;
}

const std::string& UsageText() {
    static const std::string kText = [] {
        std::string text = "Usage: statusReceiver COMMAND [OPTIONS]\nCommands:\n";
        for (const CommandGroup* group : Groups())
            for (const Command& command : group->Commands)
                text += command.UsageText;
        return text + kCommonUsage;
    }();
    return kText;
}

int RunCommand(const CommandLine& line) {
    const Command* found = nullptr;
    // The first match wins, and no later Matches is called. Each gets the whole line, not just the
    // command word.
    for (const CommandGroup* group : Groups())
        for (const Command& command : group->Commands)
            if (!found && command.Matches(line))
                found = &command;
    if (!found)
        throw command::Usage("unknown command \"" + line.Command + "\"");
    if (line.Command != "watch-set")
        for (const char* key : {"default-period", "default-grace"})
            if (line.Settings.count(key))
                throw command::Usage(std::string("--") + key +
                                     " is kept in the index for every command: set it with watch-set --" + key + " D");
    // Check may be empty, as it is for ingest, and calling an empty std::function throws.
    if (found->Check)
        found->Check(line);
    const std::string storeRoot = command::Setting(line.Settings, "store", "/var/lib/statusReceiver");
    Store store(storeRoot);
    std::string error;
    // Only a writing command prepares the store; a reading one goes on to the check for an index
    // below.
    const bool writes = found->Writes(line);
    if (writes && !store.Prepare(&error)) {
        std::fprintf(stderr, "statusReceiver: %s\n", error.c_str());
        return command::kFailure;
    }
    // Follows --store: with /srv/a the index defaults to /srv/a/index.sqlite.
    const std::string db = command::Setting(line.Settings, "db", storeRoot + "/index.sqlite");
    // A reading command needs an index that is already there. Anything with "://" is taken as a
    // URL and not looked up as a file; "sqlite:/tmp/a.sqlite" loses its seven-character prefix and
    // is tried as /tmp/a.sqlite.
    if (!writes && db.find("://") == std::string::npos && !std::ifstream(db.rfind("sqlite:", 0) == 0 ? db.substr(7) : db)) {
        std::fprintf(stderr, "statusReceiver: there is no index at %s\n", db.c_str());
        return command::kFailure;
    }
    // CommandRun holds references to these locals, so Run must not keep them beyond its return.
    return found->Run(CommandRun{line, store, storeRoot, db});
}
