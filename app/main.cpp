// Program entry: the options select a headless mode; without one the tray
// window starts.
#include "app/HeadlessClient.h"
#include "app/SetPassword.h"
#include "app/TrayClient.h"
#include "platform/Paths.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

void PrintUsage(std::FILE* to) {
    std::fprintf(
        to, "Usage: emailClient [--data-dir DIR] [--transmit-now | --test-email ADDRESS]\n"
            "       emailClient [--data-dir DIR] --set-password recipient-unlock|partner-address\n"
            "       emailClient --help | --version\n"
            "\n"
            "Without --transmit-now or --test-email the tray client starts.\n"
            "\n"
            "  --data-dir DIR        folder of the settings, log file, attachments and\n"
            "                        marker file (default: the program's folder)\n"
            "  --transmit-now        transmit all lines once without a window; exit 0 when\n"
            "                        the transmission succeeded, 1 when not\n"
            "  --test-email ADDRESS  send each line's test mail to ADDRESS without a window\n"
            "  --set-password NAME   set the set-up dialog's password NAME (recipient-unlock\n"
            "                        or partner-address), typed twice without echo; typing\n"
            "                        nothing twice removes it\n"
            "  --help                show this text\n"
            "  --version             show the program version\n");
}

int Usage(const std::string& problem) {
    std::fprintf(stderr, "emailClient: %s\n", problem.c_str());
    PrintUsage(stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string dataDir;
    std::string mode;
    std::string address;
    std::string passwordName;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help") {
            PrintUsage(stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("emailClient %s\n", EMAILCLIENT_VERSION_TEXT);
            return 0;
        }
        if (a == "--data-dir" || a == "--test-email") {
            if (i + 1 >= args.size())
                return Usage(a + " needs a value");
            (a == "--data-dir" ? dataDir : address) = args[++i];
            if (a == "--test-email") {
                if (!mode.empty())
                    return Usage("only one mode at a time");
                mode = a;
            }
            continue;
        }
        if (a == "--set-password") {
            if (i + 1 >= args.size())
                return Usage(a + " needs a value");
            if (!mode.empty())
                return Usage("only one mode at a time");
            passwordName = args[++i];
            mode = a;
            continue;
        }
        if (a == "--transmit-now") {
            if (!mode.empty())
                return Usage("only one mode at a time");
            mode = a;
            continue;
        }
        return Usage("unknown option '" + a + "'");
    }

    try {
        namespace fs = std::filesystem;
        std::string folder = dataDir.empty() ? platform::ExecutableFolder() : dataDir;
        if (!fs::is_directory(platform::FsPath(folder)))
            return Usage("the data folder '" + folder + "' does not exist");
        folder = platform::Utf8(fs::absolute(platform::FsPath(folder)).lexically_normal());
        if (folder.empty() || folder.back() != platform::PathDelimiter())
            folder += platform::PathDelimiter();
        // The marker file is named without a folder: it lands here.
        fs::current_path(platform::FsPath(folder));

        if (mode == "--transmit-now")
            return RunTransmitNow(folder);
        if (mode == "--test-email")
            return RunTestEmail(folder, address);
        if (mode == "--set-password")
            return RunSetPassword(folder + "emailClient.ini", passwordName);
        return RunTrayClient(argc, argv, folder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "emailClient: %s\n", e.what());
        return 1;
    }
}
