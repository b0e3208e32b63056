// Program entry: the options select a headless mode; without one the tray
// window starts.
#include "app/ContainerCommand.h"
#include "app/DataFolderLock.h"
#include "app/HeadlessClient.h"
#include "app/SetPassword.h"
#include "app/StatusLog.h"
#include "app/TrayClient.h"
#include "platform/Console.h"
#include "platform/DataFolder.h"
#include "platform/Paths.h"
#include "settings/Settings.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The text is itself the format string, so a literal percent sign must be doubled:
// %%LOCALAPPDATA%% prints as %LOCALAPPDATA%. The caller picks the stream: stdout when help was
// asked for, stderr after a wrong call.
void PrintUsage(std::FILE* to) {
    std::fprintf(
        to, "Usage: emailClient [--data-dir DIR]\n"
            "       emailClient [--data-dir DIR] --transmit-now | --transmit-due | --test-email "
            "ADDRESS\n"
            "       emailClient [--data-dir DIR] --set-password recipient-unlock|partner-address\n"
            "       emailClient --decode FILE.ezip [OUT.zip] [--force]\n"
            "       emailClient --encode FILE.zip [OUT.ezip] [--force]\n"
            "       emailClient --help | --version\n"
            "\n"
            "Without a mode the tray client starts.\n"
            "\n"
            "  --data-dir DIR        folder of the settings, log file, attachments and\n"
            "                        marker file (see below)\n"
            "  --transmit-now        transmit all lines once without a window; exit 0 when\n"
            "                        the transmission succeeded, 1 when not\n"
            "  --transmit-due        transmit all lines only when the daily schedule says so\n"
            "                        (more than a day since the last transmission); exit 0\n"
            "                        when nothing was due or every line went out, 1 when not\n"
            "  --test-email ADDRESS  send each line's test mail to ADDRESS without a window\n"
            "  --set-password NAME   set the set-up dialog's password NAME (recipient-unlock\n"
            "                        or partner-address), typed twice without echo; typing\n"
            "                        nothing twice removes it\n"
            "  --decode FILE [OUT]   restore the ZIP archive from an encoded container\n"
            "                        (OUT defaults to FILE with .zip instead of .ezip)\n"
            "  --encode FILE [OUT]   wrap a ZIP archive into an encoded container\n"
            "                        (OUT defaults to FILE with .ezip instead of .zip)\n"
            "  --force               let --decode and --encode replace an existing OUT\n"
            "                        (a regular file only, never a link or device)\n"
            "  --help                show this text\n"
            "  --version             show the program version\n"
            "\n"
            "The data folder is the program's folder when this user can create files\n"
            "there; otherwise the user's own data folder, created on first use (Linux:\n"
            "$XDG_CONFIG_HOME/emailClient, by default ~/.config/emailClient; Windows:\n"
            "%%LOCALAPPDATA%%\\emailClient). --data-dir overrides both. One copy of the\n"
            "program at a time works on a data folder: --transmit-now and --test-email\n"
            "wait for a command-line run that holds it, --transmit-due leaves the work to\n"
            "whoever holds it, and all give way to a running tray client.\n"
            "\n"
            "Exit codes: 0 done, 1 failed, 2 wrong usage. For --transmit-now and\n"
            "--transmit-due, 1 also means that something was left out of an attachment\n"
            "(a file that could not be read, a file or entry beyond the ZIP format's\n"
            "limits, an invalid file filter); the mails went out with everything else.\n");
}

// Makes the same choice from the same inputs as a real run, except for the last argument, which is
// false here and true in main. An empty Folder means that none could be chosen, and Error then
// holds the reason.
void PrintDataFolder(std::FILE* to, const std::string& dataDir) {
    const platform::DataFolderChoice choice =
        platform::ChooseDataFolder(dataDir, platform::ExecutableFolder(), false);
    if (choice.Folder.empty())
        std::fprintf(to, "Data folder in use: none (%s)\n", choice.Error.c_str());
    else
        std::fprintf(to, "Data folder in use: %s\n", platform::DescribeDataFolder(choice).c_str());
}

// Returns the exit code for wrong usage, so that a caller can report the problem and leave main in
// one statement.
int Usage(const std::string& problem) {
    std::fprintf(stderr, "emailClient: %s\n", problem.c_str());
    PrintUsage(stderr);
    return 2;
}

// A headless run takes the data folder's lock; false with the message given
// when it must not go on. transmitDue: whoever holds the lock does the work,
// so giving way is no failure.
bool LockForHeadlessRun(platform::FileLock& lock, const std::string& folder, bool transmitDue,
                        int& exitCode) {
    // Only --transmit-due gives up at once when the folder is held. The other headless modes,
    // --set-password included, wait for a command-line run to finish, and the callback shows the
    // lock's messages on stderr meanwhile.
    const TLockOutcome outcome = LockDataFolder(
        lock, folder, TLockRole::Headless,
        transmitDue ? TLockWait::GiveUp : TLockWait::WaitForHeadless, [](const std::string& line) {
            std::fprintf(stderr, "emailClient: %s\n", line.c_str());
            std::fflush(stderr);
        });
    // Held and Unlockable let the run go on and leave exitCode alone; Refused and Busy stop it and
    // set exitCode first, since main returns that value.
    switch (outcome.Result) {
    case TLockOutcome::Held:
        return true;
    case TLockOutcome::Unlockable:
        // Without the lock file (a read-only folder) nothing could be saved
        // either; the run goes on and says so.
        std::fprintf(stderr,
                     "emailClient: the data folder %s cannot be locked (%s); another copy of "
                     "the program is not kept out\n",
                     folder.c_str(), outcome.Error.c_str());
        return true;
    case TLockOutcome::Refused:
        std::fprintf(stderr, "emailClient: %s\n", outcome.Error.c_str());
        exitCode = 1;
        return false;
    case TLockOutcome::Busy:
        // Busy is dealt with below the switch, because its message and exit code depend on the
        // mode.
        break;
    }
    // The same busy folder gives two results: --transmit-due ends with 0, as the holder keeps the
    // schedule, while --transmit-now ends with 1, as the transmission asked for did not take
    // place.
    if (transmitDue) {
        std::fprintf(stderr,
                     "emailClient: %s uses the data folder %s and keeps its schedule; nothing "
                     "was transmitted\n",
                     outcome.Holder.c_str(), folder.c_str());
        exitCode = 0;
    } else {
        std::fprintf(stderr,
                     "emailClient: %s uses the data folder %s; use its window (Force "
                     "Transmission, Test Email) or quit it first\n",
                     outcome.Holder.c_str(), folder.c_str());
        exitCode = 1;
    }
    return false;
}

} // namespace

// Works in stages whose order matters: read all options, reject combinations that do not fit, run
// the container commands, which need no data folder, then choose the folder, point the log and the
// current directory at it, and start the tray client or one locked headless mode. The result of
// the chosen mode is the exit code.
int main(int argc, char** argv) {
    std::string dataDir;
    // Holds the mode option as typed, such as "--decode"; still empty after the loop, it means the
    // tray client.
    std::string mode;
    std::string address;
    std::string passwordName;
    std::string input;
    std::string output;
    bool force = false;
    // The loop below reads options from index 0, so this list must not contain the program's name.
    const std::vector<std::string> args = platform::ProgramArguments(argc, argv);
    // Accepts the first mode and refuses every further one, even a repeat: with "--transmit-now
    // --transmit-now" the second call returns false.
    auto setMode = [&mode](const std::string& a) {
        if (!mode.empty())
            return false;
        mode = a;
        return true;
    };
    // Options that take a value move i on themselves. With "--data-dir D --transmit-now", the pass
    // at 0 also consumes index 1, and the next pass starts at 2.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Acts as soon as it is reached, so later arguments are not looked at: the folder printed
        // reflects a --data-dir only when that stands before --help.
        if (a == "--help") {
            PrintUsage(stdout);
            PrintDataFolder(stdout, dataDir);
            return 0;
        }
        if (a == "--version") {
            std::printf("emailClient %s\n", EMAILCLIENT_VERSION_TEXT);
            return 0;
        }
        if (a == "--data-dir" || a == "--test-email" || a == "--set-password") {
            if (i + 1 >= args.size())
                return Usage(a + " needs a value");
            // The next argument is taken as it is, even when it begins with "--". The reference
            // stays valid because args is const and never grows.
            const std::string& value = args[++i];
            if (a == "--data-dir") {
                // Not a mode, so it combines with one; when given twice, the last value counts.
                dataDir = value;
                continue;
            }
            if (!setMode(a))
                return Usage("only one mode at a time");
            (a == "--test-email" ? address : passwordName) = value;
            continue;
        }
        if (a == "--decode" || a == "--encode") {
            if (i + 1 >= args.size())
                return Usage(a + " needs a file");
            if (!setMode(a))
                return Usage("only one mode at a time");
            // For "--decode a.ezip b.zip" the next two arguments become input and output. For
            // "--decode a.ezip --force" output stays empty, which asks for the default name, and
            // the loop goes on to read --force as an option.
            input = args[++i];
            // An output name is optional; an option cannot be one.
            if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0)
                output = args[++i];
            continue;
        }
        if (a == "--force") {
            force = true;
            continue;
        }
        if (a == "--transmit-now" || a == "--transmit-due") {
            if (!setMode(a))
                return Usage("only one mode at a time");
            continue;
        }
        // Bare words end here too: a file name without --decode or --encode before it is reported
        // as an unknown option.
        return Usage("unknown option '" + a + "'");
    }
    // Checked only after the loop, because options may come in any order: "--force --decode
    // a.ezip" is as valid as the reverse, and at --force the mode is not yet known.
    const bool container = mode == "--decode" || mode == "--encode";
    if (force && !container)
        return Usage("--force belongs to --decode and --encode");
    if (container && !dataDir.empty())
        return Usage("--data-dir has no meaning for " + mode);

    // Whatever a mode throws as a std::exception becomes a message and exit code 1 instead of
    // ending the process abruptly.
    try {
        // The files of the container commands are named from the current
        // directory, which the data folder does not replace here.
        if (mode == "--decode")
            return RunDecodeContainer(input, output, force, stderr);
        if (mode == "--encode")
            return RunEncodeContainer(input, output, force, stderr);

        const platform::DataFolderChoice choice =
            platform::ChooseDataFolder(dataDir, platform::ExecutableFolder(), true);
        // A folder named with --data-dir that cannot be used counts as wrong usage and gives 2;
        // failing to find one without that option gives 1.
        if (choice.Folder.empty()) {
            if (choice.Source == platform::DataFolderSource::CommandLine)
                return Usage(choice.Error);
            std::fprintf(stderr, "emailClient: %s\n", choice.Error.c_str());
            return 1;
        }
        const std::string& folder = choice.Folder;
        // The log file of every mode goes there.
        SetLogFolder(folder);
        // Must come before the first status line, which opens the log and reads the folder and
        // this note just once.
        SetDataFolderNote(platform::DescribeDataFolder(choice));
        // The marker file is named without a folder: it lands here.
        std::filesystem::current_path(platform::FsPath(folder));

        // Branches off before the lock below because RunTrayClient takes the folder's lock itself,
        // in another role. argc and argv go along untouched for Qt to read.
        if (mode.empty())
            return RunTrayClient(argc, argv, folder);

        // The lock lives until the process ends.
        static platform::FileLock lock;
        // Only used when the lock is not granted; LockForHeadlessRun then replaces it with 0 or 1.
        int exitCode = 1;
        if (!LockForHeadlessRun(lock, folder, mode == "--transmit-due", exitCode))
            return exitCode;
        // Runs under the lock, as RunSetPassword expects of its caller, since it writes to the
        // settings file.
        if (mode == "--set-password")
            return RunSetPassword(SettingsFileIn(folder), passwordName);
        if (mode == "--transmit-now")
            return RunTransmitNow(folder);
        if (mode == "--transmit-due")
            return RunTransmitDue(folder);
        // Only --test-email is left at this point. A new mode needs its own branch above, or it
        // would end up here with an empty address.
        return RunTestEmail(folder, address);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "emailClient: %s\n", e.what());
        return 1;
    }
}
