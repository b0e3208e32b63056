/*
 * Turns argv and an optional settings file into one CommandLine. ParseCommandLine walks the
 * arguments first and holds valued flags aside, because --config may stand anywhere and decides
 * which file ReadConfig loads. The file's values then go into Settings and the held flags are
 * written over them, so a flag wins over the file. Number later reads single values out of that
 * merged map, and bad input throws Usage.
 */
#include "receiver/cli/CommandLine.h"

#include "receiver/cli/CommandSettings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace {

using command::Usage;

constexpr const char* kDefaultConfig = "/etc/statusReceiver/statusReceiver.conf";

const ValueFlag* FindFlag(const std::vector<ValueFlag>& flags, const std::string& name) {
    const auto it = std::find_if(flags.begin(), flags.end(), [&](const ValueFlag& flag) { return flag.Name == name; });
    // Points into the caller's vector, so it holds only while that vector is unchanged.
    return it == flags.end() ? nullptr : &*it;
}

void ReadConfig(const std::string& path, bool mustExist, const std::vector<ValueFlag>& flags,
                std::map<std::string, std::string>& settings) {
    std::ifstream in(path);
    // A missing file is an error only if --config named it; without the default file the settings
    // simply stay empty.
    if (!in) {
        if (mustExist)
            throw Usage("cannot read the settings file " + path);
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
        // The first '=' splits the line, so a value may hold more of them: "db = a?b=c" gives
        // "a?b=c". A line without '=' gets an empty key, which must match no flag, since the
        // substr below relies on a found '='.
        const std::string key = equals == std::string::npos ? "" : trim(line.substr(0, equals));
        const ValueFlag* flag = FindFlag(flags, key);
        if (!flag || !flag->InSettingsFile)
            throw Usage(path + ":" + std::to_string(number) + ": unknown setting \"" + trim(line) + "\"");
        settings[key] = trim(line.substr(equals + 1));
    }
}

} // namespace

CommandLine ParseCommandLine(int argc, char** argv, const std::vector<ValueFlag>& valueFlags) {
    CommandLine options;
    std::map<std::string, std::string> flags;
    std::optional<std::string> config;
    bool inEml = false;
    bool haveCommand = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--", 0) == 0) {
            // Any option ends the --eml list: after "ingest --eml a.eml --json b.eml", a.eml is in
            // Files and b.eml in Positional.
            inEml = false;
            const std::string name = argument.substr(2);
            if (name == "json") {
                options.Json = true;
            } else if (name == "csv") {
                options.Csv = true;
            } else if (name == "eml") {
                inEml = true;
            } else if (name == "config" || FindFlag(valueFlags, name)) {
                // A following option is not swallowed as the value: "--user --json" is refused.
                if (i + 1 >= argc || std::string(argv[i + 1]).rfind("--", 0) == 0)
                    throw Usage(argument + " needs a value");
                if (name == "config")
                    config = argv[++i];
                else
                    flags[name] = argv[++i];
            } else {
                throw Usage("unknown option " + argument);
            }
        } else if (!haveCommand) {
            // Even after --eml: the files of --eml follow the command.
            options.Command = argument;
            haveCommand = true;
            inEml = false;
        } else if (inEml) {
            options.Files.push_back(argument);
        } else {
            options.Positional.push_back(argument);
        }
    }
    if (!haveCommand)
        throw Usage("no command given");
    ReadConfig(config.value_or(kDefaultConfig), config.has_value(), valueFlags, options.Settings);
    // The settings file names the mailbox the timer reads; a source given on
    // the command line (a back-fill, a re-run) takes its place instead of
    // making two.
    if (flags.count("imap") || flags.count("maildir") || flags.count("mbox") || !options.Files.empty()) {
        // mbox needs no erasing when it is declared as no settings-file key, as ReadConfig then
        // refuses it.
        options.Settings.erase("imap");
        options.Settings.erase("maildir");
    }
    // Must come after the erasing, or a --maildir given here would be lost with the file's.
    for (const auto& [key, value] : flags)
        options.Settings[key] = value;
    options.Flags = flags;
    return options;
}

std::uint64_t Number(const CommandLine& options, const std::string& key, std::uint64_t fallback) {
    const auto it = options.Settings.find(key);
    if (it == options.Settings.end())
        return fallback;
    char* end = nullptr;
    // strtoull leaves errno alone on success, so an old error would otherwise look like an
    // overflow.
    errno = 0;
    const unsigned long long value = std::strtoull(it->second.c_str(), &end, 10);
    // "12x" stops at the x, too large a number sets errno, and "-1" would wrap to a huge value
    // without the check of its sign.
    if (it->second.empty() || *end != '\0' || errno != 0 || value == 0 || it->second[0] == '-')
        throw Usage("--" + key + " needs a positive whole number, not \"" + it->second + "\"");
    return value;
}
