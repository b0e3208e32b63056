/*
 * Runs the web page's server and manages its users. Runs opens the index once to bring it up to
 * date, copies the parsed line into a WebCommandLine and calls Serve or User, turning a thrown
 * Usage into a message and kUsage. Serve checks every setting and then passes them all to ServeWeb
 * in one struct; User opens the index again for itself. Settings come from the merged map, except
 * the password file of `user add`, which is taken from the command line's own flags.
 */
#include "receiver/cli/Commands.h"

#include "receiver/cli/CommandSettings.h"
#include "receiver/store/Index.h"
#include "receiver/web/Users.h"
#include "receiver/web/WebServer.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <stdexcept>

namespace {

// What the page's commands read: the settings, and from the command line
// alone the password file of `user add`.
struct WebCommandLine {
    std::string Command;
    // For `user` the action comes first and the name second; `serve` accepts none.
    std::vector<std::string> Positional;
    std::map<std::string, std::string> Settings; // settings file, then flags
    std::map<std::string, std::string> Flags;    // the command line's only
    // Runs fills this struct by position. This and the next member are both strings, so swapping
    // them would still compile but exchange the two paths.
    std::string StoreRoot;
    std::string Database;
};

using command::kDone;
using command::kFailure;
using command::kUsage;
using command::Usage;

// Looks in the merged settings, not in Flags; what must come from the command line has to be
// looked up in Flags directly.
std::string Setting(const WebCommandLine& line, const std::string& key, const std::string& fallback = "") {
    return command::Setting(line.Settings, key, fallback);
}

std::int64_t Duration(const WebCommandLine& line, const std::string& key, std::int64_t fallback) {
    return command::Duration(line.Settings, key, fallback);
}

// The first line of a secret's file, without its line end.
bool ReadSecret(const std::string& path, std::string& secret) {
    // Declared outside the if, because the pointer set below must still refer to a living stream
    // when the line is read. The path "-" leaves the pointer on standard input.
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path);
        if (!file)
            return false;
        in = &file;
    }
    // False covers a file that does not open, one without a line and an empty first line, so a
    // caller that got true holds at least one character. Only a carriage return is removed from
    // the end; spaces belong to the secret.
    if (!std::getline(*in, secret))
        return false;
    if (!secret.empty() && secret.back() == '\r')
        secret.pop_back();
    return !secret.empty();
}

// The argument count is settled in steps: `list` stands alone, and whatever passes that needs
// exactly one NAME. `user add` without a name is therefore told that add needs one, while an
// unknown action with a name falls through to the last throw.
int User(const WebCommandLine& line) {
    if (line.Positional.empty())
        throw Usage("user needs add NAME, remove NAME or list");
    const std::string& action = line.Positional[0];
    std::unique_ptr<Index> index = Index::Open(line.Database);
    std::string error;
    if (action == "list" && line.Positional.size() == 1) {
        for (const std::string& name : UserNames(*index))
            std::printf("%s\n", name.c_str());
        return kDone;
    }
    if (line.Positional.size() != 2)
        throw Usage("user " + action + " needs one NAME");
    const std::string& name = line.Positional[1];
    if (action == "add") {
        // Only from the command line: the settings file's password-file is
        // the mailbox's.
        const auto file = line.Flags.find("password-file");
        // The flag is looked for before anything is read, so a missing one does not leave the
        // command waiting on standard input.
        if (file == line.Flags.end())
            throw Usage("user add needs --password-file FILE (or - for standard input)");
        std::string password;
        if (!ReadSecret(file->second, password)) {
            std::fprintf(stderr, "statusReceiver: cannot read a password from %s\n", file->second.c_str());
            return kFailure;
        }
        if (!AddUser(*index, name, password, std::time(nullptr), error)) {
            std::fprintf(stderr, "statusReceiver: %s\n", error.c_str());
            return kFailure;
        }
        std::printf("statusReceiver: user %s added\n", name.c_str());
        return kDone;
    }
    if (action == "remove") {
        if (!RemoveUser(*index, name, error)) {
            std::fprintf(stderr, "statusReceiver: %s\n", error.c_str());
            return kFailure;
        }
        std::printf("statusReceiver: user %s removed; their sessions ended\n", name.c_str());
        return kDone;
    }
    throw Usage("user needs add NAME, remove NAME or list");
}

// Every setting is checked before ServeWeb is called, so a wrong one stops the command before the
// server starts. Defaults not written here are those of WebSettings.
int Serve(const WebCommandLine& line) {
    if (!line.Positional.empty())
        throw Usage("serve takes no arguments");
    WebSettings settings;
    settings.Listen = Setting(line, "listen", settings.Listen);
    settings.StoreRoot = line.StoreRoot;
    settings.Database = line.Database;
    settings.TlsCertificate = Setting(line, "tls-cert");
    settings.TlsKey = Setting(line, "tls-key");
    // The two are unequal when just one is given. Both empty is allowed and means no HTTPS.
    if (settings.TlsCertificate.empty() != settings.TlsKey.empty())
        throw Usage("HTTPS needs both tls-cert and tls-key");
    const std::string secure = Setting(line, "secure-cookie", "no");
    if (secure != "yes" && secure != "no")
        throw Usage("secure-cookie is yes or no");
    settings.SecureCookie = secure == "yes";
    const std::string proxies = Setting(line, "trusted-proxy");
    // Splits at commas and trims spaces. For "a, b" the first turn takes "a" and sets start to 2;
    // the second finds no comma, uses the length 4 as the end, trims " b" to "b" and sets start to
    // 5, which ends the loop. A part of spaces only is trimmed to nothing and skipped, as is the
    // gap between two commas.
    for (std::size_t start = 0; start < proxies.size();) {
        std::size_t end = proxies.find(',', start);
        if (end == std::string::npos)
            end = proxies.size();
        std::string one = proxies.substr(start, end - start);
        one.erase(0, one.find_first_not_of(' '));
        one.erase(one.find_last_not_of(' ') + 1);
        if (!one.empty())
            settings.TrustedProxies.push_back(one);
        start = end + 1;
    }
    // The token is optional, but once a file is named it has to be readable and hold at least 16
    // characters; the server does not start without it.
    const std::string tokenFile = Setting(line, "metrics-token-file");
    if (!tokenFile.empty()) {
        if (!ReadSecret(tokenFile, settings.MetricsToken)) {
            std::fprintf(stderr, "statusReceiver: cannot read the metrics token from %s\n", tokenFile.c_str());
            return kFailure;
        }
        if (settings.MetricsToken.size() < 16) {
            std::fprintf(stderr, "statusReceiver: the metrics token in %s is shorter than 16 characters\n",
                         tokenFile.c_str());
            return kFailure;
        }
    }
    const std::string threads = Setting(line, "web-threads", "8");
    // The order matters: length and digits are tested before std::stoi, which would throw on text
    // or on a number too large for int. Three digits are at most 999, so the range test can then
    // refuse 300, for example.
    if (threads.empty() || threads.size() > 3 || threads.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(threads) < 1 || std::stoi(threads) > 256)
        throw Usage("web-threads needs a number from 1 to 256");
    settings.Threads = std::stoi(threads);
    settings.RequestTimeoutSeconds = Duration(line, "web-request-timeout", settings.RequestTimeoutSeconds);
    if (settings.RequestTimeoutSeconds < 1 || settings.RequestTimeoutSeconds > 3600)
        throw Usage("web-request-timeout needs a time from 1s to 1h");
    // The built-in limit is turned into text so that it takes the same path as a given value. Five
    // digits are at most 99999, which fits an int.
    const std::string connections = Setting(line, "web-connections", std::to_string(settings.MaxConnections));
    if (connections.empty() || connections.size() > 5 || connections.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(connections) < 16 || std::stoi(connections) > 10000)
        throw Usage("web-connections needs a number from 16 to 10000");
    settings.MaxConnections = static_cast<std::size_t>(std::stoi(connections));
    // The default period and grace are the index's, read with every view.
    settings.Defaults.FleetAlarmAfter = Duration(line, "fleet-alarm-after", settings.Defaults.FleetAlarmAfter);
    // The server's return value becomes the exit code of the command.
    return ServeWeb(settings);
}

// A command of the page's run; its wrong usage is told without the usage
// text.
std::function<int(const CommandRun&)> Runs(int (*run)(const WebCommandLine&)) {
    return [run](const CommandRun& context) {
        // Opened (and so created or brought up to date) here; the server
        // opens its own connections, one per thread.
        Index::Open(context.Database).reset();
        const CommandLine& line = context.Line;
        // Filled in the order of the struct's members; a member added or moved there has to be
        // matched here.
        const WebCommandLine web{line.Command, line.Positional, line.Settings, line.Flags, context.StoreRoot,
                                 context.Database};
        try {
            return run(web);
        } catch (const Usage& e) {
            std::fprintf(stderr, "statusReceiver: %s\n", e.what());
            return kUsage;
        }
    };
}

} // namespace

// Built on the first call and kept until the program ends. For `user` the predicate depends on the
// action: add and remove count as changes, list does not, and neither does a bare `user`, which
// User then refuses. The setting fleet-alarm-after, which Serve reads too, is listed in
// WatchCommands.cpp.
const CommandGroup& WebCommands() {
    static const CommandGroup kGroup = {
        {
            {"  serve [--listen HOST:PORT]   the page (default 127.0.0.1:8080; --tls-cert and\n"
             "                       --tls-key for HTTPS, --metrics-token-file for /metrics,\n"
             "                       --secure-cookie yes behind an HTTPS proxy, --trusted-proxy ADDR,\n"
             "                       --web-threads 8, --web-request-timeout 15s, --web-connections 512)\n",
             [](const CommandLine& line) { return line.Command == "serve"; }, nullptr,
             [](const CommandLine&) { return false; }, Runs(Serve)},
            {"  user add NAME --password-file FILE|-, user remove NAME, user list\n"
             "                       the page's users\n",
             [](const CommandLine& line) { return line.Command == "user"; }, nullptr,
             [](const CommandLine& line) { return !line.Positional.empty() && line.Positional[0] != "list"; },
             Runs(User)},
        },
        {
            {"listen"}, {"tls-cert"}, {"tls-key"}, {"secure-cookie"}, {"trusted-proxy"}, {"metrics-token-file"},
            {"web-threads"}, {"web-request-timeout"}, {"web-connections"},
        },
    };
    return kGroup;
}
