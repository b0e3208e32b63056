#include "app/HeadlessClient.h"

#include "app/MailTransports.h"
#include "app/StatusLog.h"
#include "platform/Console.h"
#include "platform/TerminationRequests.h"
#include "settings/Identity.h"
#include "settings/Placeholders.h"
#include "settings/Settings.h"
#include "transmission/SendAllDataThread.h"
#include "transmission/TestEmail.h"

#include <atomic>
#include <cstdio>
#include <memory>

namespace {

// Prints status lines on standard output, in colour on a terminal, and logs
// them as the window would. The countdown is shown only on a terminal, where
// it can be redrawn in place.
class TConsoleStatus {
public:
    TConsoleStatus() : colour_(platform::IsColourTerminal(stdout)) {}

    void Show(const StatusReport& original) {
        StatusReport report = original;
        report.Text = StatusLineText(report.Text);
        if (report.NewLine || colour_) {
            if (!report.NewLine) {
                std::printf("\r%s%s\033[0m\033[K", ColourCode(report.Color), report.Text.c_str());
                countdownShown_ = true;
            } else {
                if (countdownShown_)
                    std::printf("\n");
                countdownShown_ = false;
                if (colour_)
                    std::printf("%s%s\033[0m\n", ColourCode(report.Color), report.Text.c_str());
                else
                    std::printf("%s\n", report.Text.c_str());
            }
            std::fflush(stdout);
        }
        if (report.ToLogFile)
            WriteToLogFile(report.Text);
    }

    void Finish() {
        if (countdownShown_)
            std::printf("\n");
        countdownShown_ = false;
        std::fflush(stdout);
    }

private:
    static const char* ColourCode(TColor colour) {
        switch (colour) {
        case clBlue:
            return "\033[34m";
        case clRed:
            return "\033[31m";
        case clGreen:
            return "\033[32m";
        default:
            return "\033[0m";
        }
    }

    bool colour_;
    bool countdownShown_ = false;
};

// The message box texts break their lines with LF CR; on a terminal the CR
// would show, so every line break becomes a plain LF.
std::string PlainLineEnds(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n') {
            out += c;
            continue;
        }
        out += '\n';
        const char partner = c == '\r' ? '\n' : '\r';
        if (i + 1 < text.size() && text[i + 1] == partner)
            ++i;
    }
    return out;
}

// The thread object's steps run on the calling thread: its lines need no
// hand-off.
std::shared_ptr<TSendAllDataThread> MakeThread(const std::string& dataFolder,
                                               std::shared_ptr<std::atomic<bool>> ending) {
    TMailTransportOptions options;
    options.DataFolder = dataFolder;
    options.ShuttingDown = [ending] { return ending->load(); };
    auto thread = std::make_shared<TSendAllDataThread>(MakeMailTransports(options),
                                                       TMainThreadInvoker(), dataFolder);
    thread->DiskSerial = GetDiskSerialNumber('C');
    return thread;
}

} // namespace

namespace {

// The schedule's own steps, run on the calling thread: the start step, then
// one tick of the running state. With force the tick transmits at once (its
// daily rule then finds nothing due); without, the daily rule transmits when
// a transmission is due. A run on the calling thread cannot race the force
// against the daily rule into two transmissions.
int RunSchedule(const std::string& dataFolder, bool force) {
    TConsoleStatus console;
    SetSettingsNoticeSink([&console](const std::string& line) {
        console.Show({line, clRed, true, true});
    });
    LoadSettings(SettingsFileIn(dataFolder));
    auto ending = std::make_shared<std::atomic<bool>>(false);
    auto thread = MakeThread(dataFolder, ending);
    TransmissionThread = thread;
    thread->SetStatusCallback([&console](const StatusReport& r) { console.Show(r); });
    bool transmitted = false;
    int result = 0;
    thread->TransmissionFinished = [&](int r) {
        transmitted = true;
        result = r;
    };
    // Ctrl+C, a log-off or a shutdown stop the work at its next safe point;
    // the settings are still saved (with the schedule as it was) below.
    std::weak_ptr<TSendAllDataThread> stoppable = thread;
    platform::WatchTerminationRequests([stoppable, ending] {
        ending->store(true);
        if (auto running = stoppable.lock())
            running->RequestStop("the program was asked to end");
    });
    thread->Step();
    if (force || thread->State == TSendAllDataThread::StateRunning) {
        thread->ForceRequested = force;
        thread->Step();
    }
    console.Finish();
    if (!force && !transmitted && !thread->Terminated())
        std::printf("Nothing was due. %s\n", thread->DueText().c_str());

    int exitCode = result == 0 && !thread->Terminated() ? 0 : 1;
    if (force || transmitted) {
        try {
            SaveSettings();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "emailClient: the settings could not be saved: %s\n", e.what());
            exitCode = 1;
        }
    }
    // From here on a second request ends the process at once.
    platform::WatchTerminationRequests(nullptr);
    SetSettingsNoticeSink({});
    TransmissionThread.reset();
    return exitCode;
}

} // namespace

int RunTransmitNow(const std::string& dataFolder) {
    return RunSchedule(dataFolder, true);
}

int RunTransmitDue(const std::string& dataFolder) {
    return RunSchedule(dataFolder, false);
}

int RunTestEmail(const std::string& dataFolder, const std::string& address) {
    TConsoleStatus console;
    SetSettingsNoticeSink([&console](const std::string& line) {
        console.Show({line, clRed, true, true});
    });
    LoadSettings(SettingsFileIn(dataFolder));
    SetSettingsNoticeSink({});
    if (address == PlaceholderAddress) {
        std::fprintf(stderr, "%sis not a valid email address!\n", address.c_str());
        return 1;
    }
    auto ending = std::make_shared<std::atomic<bool>>(false);
    auto thread = MakeThread(dataFolder, ending);
    TransmissionThread = thread;
    auto show = [&console](const StatusReport& r) { console.Show(r); };
    thread->SetStatusCallback(show);

    std::weak_ptr<TSendAllDataThread> stoppable = thread;
    platform::WatchTerminationRequests([stoppable, ending] {
        ending->store(true);
        if (auto running = stoppable.lock())
            running->RequestStop("the program was asked to end");
    });

    show({"Testing Email Set Up -- sending test emails", clBlue, true, true});
    const bool ok = SendTestEmails(*thread, address, [](const std::string& message) {
        std::fprintf(stderr, "Error: %s\n", PlainLineEnds(message).c_str());
    });
    if (thread->Terminated())
        show({"The test e-mails were stopped: the program was asked to end", clRed, true, true});
    show({"Testing Email Set Up -- Done", clBlue, true, true});
    console.Finish();
    platform::WatchTerminationRequests(nullptr);
    TransmissionThread.reset();
    return ok && !thread->Terminated() ? 0 : 1;
}
