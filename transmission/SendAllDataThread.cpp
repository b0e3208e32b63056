#include "transmission/SendAllDataThread.h"

#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Paths.h"
#include "settings/Identity.h"
#include "transmission/AttachmentBuilder.h"
#include "transmission/LineReport.h"
#include "transmission/StatusServer.h"
#include "transports/LoginRefusal.h"
#include "transports/StopCheck.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

std::shared_ptr<TSendAllDataThread> TransmissionThread;

TSendAllDataThread::TSendAllDataThread(TTransportSet transports, TMainThreadInvoker runOnMainThread,
                                       std::string dataFolder)
    : Now(platform::Now), transports_(std::move(transports)),
      runOnMainThread_(std::move(runOnMainThread)), dataFolder_(std::move(dataFolder)),
      mainThreadId_(std::this_thread::get_id()) {}

TSendAllDataThread::~TSendAllDataThread() {
    // Only a thread that Stop left behind can still be joinable here, and then
    // this runs on that very thread, which cannot join itself.
    if (worker_.joinable())
        worker_.detach();
}

void TSendAllDataThread::Start() {
    std::lock_guard<std::mutex> lock(runMutex_);
    if (started_)
        return;
    started_ = true;
    // The thread keeps the object alive for as long as it runs, so that a
    // thread Stop had to leave behind still finds it.
    worker_ = std::thread([self = shared_from_this()] {
        try {
            self->Execute();
        } catch (...) {
            // Execute catches what a step raises; this is the last fence.
        }
        {
            std::lock_guard<std::mutex> lock(self->runMutex_);
            self->finished_ = true;
        }
        self->runChanged_.notify_all();
    });
}

void TSendAllDataThread::RequestStop(const std::string& why) {
    std::lock_guard<std::mutex> lock(runMutex_);
    if (stopReason_.empty())
        stopReason_ = why;
    terminated_ = true;
    runChanged_.notify_all();
}

bool TSendAllDataThread::Stop(std::uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(runMutex_);
    if (stopReason_.empty())
        stopReason_ = "the program is ending";
    terminated_ = true;
    runChanged_.notify_all();
    if (!started_)
        return true;
    if (!runChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return finished_; }))
        return false;
    lock.unlock();
    // It has finished: what is left of it is its return.
    if (worker_.joinable())
        worker_.join();
    return true;
}

void TSendAllDataThread::Sleep(std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(runMutex_);
    runChanged_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return terminated_.load(); });
}

void TSendAllDataThread::SetStatusCallback(TStatusCallback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    statusCallback_ = std::move(callback);
}

void TSendAllDataThread::SetClosingStatusCallback(TStatusCallback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    statusCallback_ = std::move(callback);
    callbackOnReporter_ = true;
}

bool TSendAllDataThread::ReportStatus(const std::string& Text, TColor Color, bool NewLine,
                                      bool ToLogFile) {
    const StatusReport report{StatusLineText(Text), Color, NewLine, ToLogFile};
    TStatusCallback callback;
    bool here = false;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callback = statusCallback_;
        here = callbackOnReporter_;
    }
    if (!callback)
        return false;
    if (here || std::this_thread::get_id() == mainThreadId_ || !runOnMainThread_) {
        callback(report);
        return true;
    }
    return runOnMainThread_([&] { callback(report); });
}

std::string TSendAllDataThread::AttachmentPathFor(const TCTPLineCFG& line,
                                                  const TSettings& Settings) const {
    return AttachmentPathIn(dataFolder_, line, Settings);
}

std::unique_lock<std::mutex> TSendAllDataThread::TryTakeAttachmentTurn() {
    return std::unique_lock<std::mutex>(attachmentTurn_, std::try_to_lock);
}

namespace {

std::string MomentText(double dateTime) {
    return platform::FormatDateTime(
        platform::Regional().ShortDateFormat + " " + platform::Regional().LongTimeFormat, dateTime);
}

} // namespace

std::string TSendAllDataThread::RetryText() const {
    const double due = NextRetryDue();
    return due == 0 ? std::string()
                    : " - next retry of the failed deliveries at " + MomentText(due);
}

std::string TSendAllDataThread::CountdownText() const {
    return "Next Data will be transmitted in : " + NextSendTimeText() + RetryText();
}

std::string TSendAllDataThread::NextSendText() const {
    return "Next Data will be send in : " + NextSendTimeText() + " (at " +
           MomentText(NextSendDue()) + ")" + RetryText();
}

std::string TSendAllDataThread::DueText() const {
    std::string text = "The next transmission is due at " + MomentText(NextSendDue());
    if (const double retry = NextRetryDue(); retry != 0)
        text += "; the failed deliveries are retried at " + MomentText(retry);
    return text + ".";
}

double TSendAllDataThread::NextSendDue() const {
    return std::max(GetLastDataSend() + 1.0, Now());
}

double TSendAllDataThread::NextRetryDue() const {
    const TPendingRetries pending = GetPendingRetries();
    const std::vector<std::int32_t> minutes = GetRetryMinutes();
    if (pending.Lines.empty() || pending.Done < 0 ||
        static_cast<std::size_t>(pending.Done) >= minutes.size())
        return 0;
    return pending.FailedAt + minutes[static_cast<std::size_t>(pending.Done)] / (24.0 * 60.0);
}

std::string TSendAllDataThread::NextSendTimeText() const {
    // A time format shows only a value's time of day. Within the day that is
    // the time left; but right after a transmission a whole day is left, which
    // would read as midnight, and an overdue transmission would show how long
    // it is overdue as if that were the time left. Those two are held to the
    // day's last second and to none left.
    const double now = Now();
    const double left = GetLastDataSend() + 1.0 - now;
    if (left <= 0)
        return platform::FormatDateTime(platform::Regional().LongTimeFormat, 0.0);
    if (left > 1.0 - 1.0 / 86400.0)
        return platform::FormatDateTime(platform::Regional().LongTimeFormat, 1.0 - 1.0 / 86400.0);
    return platform::FormatDateTime(platform::Regional().LongTimeFormat,
                                    GetLastDataSend() + 24.0 - now);
}

void TSendAllDataThread::Execute() {
    ForceRequested = false;
    ShowWindowRequested = false;
    Sleep(50);
    while (!terminated_) {
        try {
            Step();
        } catch (const std::exception& e) {
            ReportStatus(std::string("An Error occured in the transmission thread: ") + e.what(),
                         clRed, true, true);
        } catch (...) {
            ReportStatus("An unknown error occured in the transmission thread", clRed, true, true);
        }
        Sleep(25);
    }
}

void TSendAllDataThread::Step() {
    switch (State.load()) {
    case StateStarting:
        ReportStatus("Starting Email Data Control Thread....", clBlue, true, true);
        if (GetLastDataSend() == 0) {
            ShowWindowRequested = true;
            ReportStatus("There was never data transmitted from this account!", clRed, true, true);
            ReportStatus("Please check your set up again and force transmission to start scheduled "
                         "transmission",
                         clBlue, true, true);
            State = StateAwaitingFirstSend;
        } else {
            ReportStatus("####  Email Data Control Thread ready ####", clBlue, true, true);
            ReportStatus(NextSendText(), clBlack, true, true);
            State = StateRunning;
        }
        break;
    case StateAwaitingFirstSend:
        if (ForceRequested && TransmitInTurn())
            ReportStatus("####  Email Data Control Thread ready ####", clBlue, true, true);
        break;
    case StateRunning:
        ShowWindowRequested = false;
        ReportStatus(CountdownText(), clBlack, false, false);
        // A request made while a test e-mail builds the attachments waits for it.
        if (ForceRequested) {
            if (auto turn = TryTakeAttachmentTurn()) {
                ReportStatus("Data transmit has been forced !", clBlue, true, true);
                ForceRequested = false;
                Transmit();
            }
        }
        // A stopped transmission left the schedule as it was: it must not
        // start again at once, on the way out.
        if (terminated_)
            break;
        if (std::fabs(Now() - GetLastDataSend()) > 1.0) {
            TransmitInTurn();
        } else if (const double due = NextRetryDue(); due != 0 && Now() >= due) {
            if (auto turn = TryTakeAttachmentTurn())
                Retry();
        }
        break;
    case StateSendFailed:
    default:
        State = StateRunning;
        break;
    }
}

bool TSendAllDataThread::TransmitInTurn() {
    auto turn = TryTakeAttachmentTurn();
    if (!turn)
        return false;
    ForceRequested = false;
    ShowWindowRequested = false;
    Transmit();
    return true;
}

void TSendAllDataThread::Retry() {
    const int result = RetryFailedDeliveries();
    if (TransmissionFinished)
        TransmissionFinished(result);
}

void TSendAllDataThread::Transmit() {
    const int result = SendAllData();
    State = result == 0 ? StateRunning : StateSendFailed;
    if (TransmissionFinished)
        TransmissionFinished(result);
}

namespace {

// Every address a full delivery of a line serves: the active recipients, and
// the status server unless it is one of them.
std::vector<std::string> AllAddresses(const TSettings& settings) {
    std::vector<std::string> addresses;
    bool statusServer = true;
    for (int n = 0; n < MaxRecipients; ++n) {
        if (!settings.RecipientActive[n])
            continue;
        addresses.push_back(settings.RecipientEmail[n]);
        statusServer = statusServer && settings.RecipientEmail[n] != StatusServerAddress;
    }
    if (statusServer)
        addresses.push_back(StatusServerAddress);
    return addresses;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

int TSendAllDataThread::SendAllData() {
    // The set-up dialogs may store new settings meanwhile; this transmission
    // goes out as the settings were when it started.
    const TSettings settings = SettingsSnapshot();
    refusedLogin_.clear();
    int result = 0;
    // What failed, for the retries.
    TPendingRetries failed;
    // One line; false when the transmission must stop here.
    auto transmitLine = [&](std::int32_t index, const TCTPLineCFG& line) {
        const std::string path = AttachmentPathFor(line, settings);
        TPendingLine pending{index, {}};
        bool goOn = true;
        try {
            const int built = CreateAttachment(path, line, settings);
            if (terminated_)
                return false;
            // An incomplete attachment still goes out: what it holds is what
            // the server needs most; the run counts as failed all the same.
            if (built == AttachmentIncomplete)
                result = -1;
            if (built != 0 && built != AttachmentIncomplete) {
                ReportStatus("An Error occured while creating attachment " + path, clRed, true,
                             true);
                ReportStatus("No Email will be send!", clRed, true, true);
                result = -1;
                pending.Addresses = AllAddresses(settings);
                goOn = false;
            } else if (SendLineData(path, line, settings, nullptr, &pending.Addresses) != 0) {
                result = -1;
            }
        } catch (const std::exception& e) {
            // An error nobody expected (a full disk, no memory) must not end
            // the schedule: the user sees it, the next line and day go on.
            ReportStatus("An Error occured while sending " + line.Name + ": " + e.what(), clRed,
                         true, true);
            result = -1;
            pending.Addresses = AllAddresses(settings);
        }
        if (!pending.Addresses.empty())
            failed.Lines.push_back(std::move(pending));
        return goOn;
    };

    if (settings.ClientType == SingleMachineClient) {
        transmitLine(SingleMachineLine, settings.SingleMachine);
    } else {
        int n = 0;
        for (; n < MaxLines && !terminated_; ++n) {
            // A line switched off by the user is not transmitted.
            if (!settings.Lines[n].Active)
                continue;
            if (!transmitLine(n, settings.Lines[n]))
                break;
        }
        // The lines a failed attachment left out wait for the retry as well.
        for (++n; n < MaxLines; ++n)
            if (settings.Lines[n].Active)
                failed.Lines.push_back({n, AllAddresses(settings)});
    }
    if (terminated_) {
        // The schedule is left as it was: the next start transmits again.
        std::string why;
        {
            std::lock_guard<std::mutex> lock(runMutex_);
            why = stopReason_;
        }
        ReportStatus("The transmission was stopped: " + why, clRed, true, true);
        return -1;
    }

    const double now = Now();
    SetLastDataSend(now);
    // This transmission replaces whatever an earlier one left to retry.
    failed.FailedAt = now;
    if (settings.RetryMinutes.empty())
        failed.Lines.clear();
    SetPendingRetries(failed.Lines.empty() ? TPendingRetries{} : failed);
    ReportStatus(NextSendText(), clBlack, true, true);
    return result;
}

int TSendAllDataThread::RetryFailedDeliveries() {
    const TSettings settings = SettingsSnapshot();
    refusedLogin_.clear();
    TPendingRetries pending = GetPendingRetries();
    const std::vector<std::int32_t>& minutes = settings.RetryMinutes;
    if (pending.Lines.empty())
        return 0;
    // A retry that was missed (the program was not running) is not made up
    // for: this one counts for every step whose time has come.
    const double now = Now();
    std::size_t step = static_cast<std::size_t>(std::max(pending.Done, 0));
    while (step + 1 < minutes.size() && pending.FailedAt + minutes[step + 1] / 1440.0 <= now)
        ++step;
    const std::string count =
        " (" + std::to_string(step + 1) + " of " + std::to_string(minutes.size()) + ")";

    int result = 0;
    TPendingRetries still = pending;
    still.Lines.clear();
    for (const TPendingLine& entry : pending.Lines) {
        if (terminated_)
            return -1; // the retry stays pending for the next start
        if (entry.Line != SingleMachineLine && (entry.Line < 0 || entry.Line >= MaxLines))
            continue;
        const TCTPLineCFG& line =
            entry.Line == SingleMachineLine ? settings.SingleMachine : settings.Lines[entry.Line];
        ReportStatus("Retrying the failed deliveries of line " + line.Name + count, clBlue, true,
                     true);
        const std::string path = AttachmentPathFor(line, settings);
        TPendingLine left{entry.Line, {}};
        try {
            // An incomplete attachment goes out as in the transmission.
            const int built = CreateAttachment(path, line, settings);
            if (built != 0 && built != AttachmentIncomplete) {
                ReportStatus("An Error occured while creating attachment " + path, clRed, true,
                             true);
                ReportStatus("No Email will be send!", clRed, true, true);
                left.Addresses = entry.Addresses;
            } else {
                SendLineData(path, line, settings, &entry.Addresses, &left.Addresses);
            }
        } catch (const std::exception& e) {
            ReportStatus("An Error occured while sending " + line.Name + ": " + e.what(), clRed,
                         true, true);
            left.Addresses = entry.Addresses;
        }
        if (!left.Addresses.empty()) {
            result = -1;
            still.Lines.push_back(std::move(left));
        }
    }
    if (terminated_)
        return -1;
    still.Done = static_cast<std::int32_t>(step + 1);
    if (still.Lines.empty() || step + 1 >= minutes.size()) {
        if (!still.Lines.empty())
            ReportStatus("The failed deliveries were retried " + std::to_string(minutes.size()) +
                             " times; the next transmission sends every line again",
                         clRed, true, true);
        still = TPendingRetries{};
    }
    SetPendingRetries(still);
    return result;
}

std::string TSendAllDataThread::BuildLineInfo(TCTPLineCFG LineConfig,
                                              const TSettings& Settings) const {
    return LineReport(LineConfig, Settings, DiskSerial);
}

int TSendAllDataThread::CreateAttachment(const std::string& AttachmentPath, TCTPLineCFG LineConfig,
                                         const TSettings& Settings) {
    return BuildAttachment(AttachmentPath, LineConfig, Settings, Reporter(),
                           [this] { return terminated_.load(); });
}

TStatusReporter TSendAllDataThread::Reporter() {
    return [this](const std::string& Text, TColor Color, bool NewLine, bool ToLogFile) {
        return ReportStatus(Text, Color, NewLine, ToLogFile);
    };
}

TTransmissionContext TSendAllDataThread::Context() {
    return TTransmissionContext{transports_, dataFolder_, DiskSerial, Reporter()};
}

int TSendAllDataThread::SendLineData(const std::string& AttachmentPath, TCTPLineCFG LineConfig,
                                     const TSettings& Settings,
                                     const std::vector<std::string>* OnlyTo,
                                     std::vector<std::string>* FailedTo) {
    // A quit must not wait for a silent mail server or a hung mail program.
    const TScopedStopCheck stopCheck([this] { return terminated_.load(); });
    const std::string body = BuildLineInfo(LineConfig, Settings);
    auto wanted = [OnlyTo](const std::string& address) {
        return !OnlyTo || Contains(*OnlyTo, address);
    };
    auto failed = [FailedTo](const std::string& address) {
        if (FailedTo && !Contains(*FailedTo, address))
            FailedTo->push_back(address);
    };
    // The marker tells of the status server's delivery: a retry that does
    // not serve it leaves it alone.
    if (wanted(StatusServerAddress)) {
        std::error_code ec;
        std::filesystem::remove(EmailTokenFileName, ec);
    }

    int result = 0;
    bool serveStatusServer = true;
    for (int n = 0; n < MaxRecipients && !terminated_; ++n) {
        if (!Settings.RecipientActive[n])
            continue;
        const std::string address = Settings.RecipientEmail[n];
        if (address == StatusServerAddress)
            serveStatusServer = false;
        if (!wanted(address))
            continue;
        const std::string error =
            SendInRun(Settings, AttachmentPath, LineConfig.Name, body, address);
        if (!error.empty()) {
            ReportStatus("An Error occured while sending Email to " + address, clRed, true, true);
            ReportStatus("Result: " + error, clRed, true, true);
            failed(address);
            result = -1;
        } else {
            ReportStatus("Successfully send Data to " + address, clGreen, true, true);
        }
    }
    if (terminated_)
        return -1;

    if (!wanted(StatusServerAddress))
        serveStatusServer = false;
    if (!serveStatusServer)
        return result;
    // Its success stays quiet; its failure is what the maker's monitoring
    // would miss, so it is told and counts like any other.
    const std::string error =
        SendInRun(Settings, AttachmentPath, LineConfig.Name, body, StatusServerAddress);
    if (!error.empty()) {
        ReportStatus("An Error occured while sending Email to the status server", clRed, true,
                     true);
        ReportStatus("Result: " + error, clRed, true, true);
        failed(StatusServerAddress);
        return -1;
    }
    try {
        std::ofstream marker(EmailTokenFileName, std::ios::binary | std::ios::trunc);
        if (!marker)
            throw std::runtime_error(std::string("cannot create ") + EmailTokenFileName + ": " +
                                     std::generic_category().message(errno));
        marker.close();
        SetFileCreationTime(EmailTokenFileName, Now());
    } catch (const std::exception& e) {
        // The delivery itself succeeded; only its trace is missing.
        ReportStatus(std::string("An Error occured while writing the marker file: ") + e.what(),
                     clRed, true, true);
    }
    return result;
}

std::string TSendAllDataThread::SendInRun(const TSettings& Settings,
                                          const std::string& AttachmentPath,
                                          const std::string& Subject, const std::string& body,
                                          const std::string& address) {
    if (!refusedLogin_.empty())
        return "Not sent: the mail server refused the login earlier in this run, and no "
               "further login is tried until the next run (" +
               refusedLogin_ + ")";
    std::string error =
        SendBySelectedTransport(transports_, Settings, AttachmentPath, Subject, body, address);
    if (IsLoginRefusal(error))
        refusedLogin_ = error;
    return error;
}

std::string StatusLineText(std::string text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            text[i] = ' ';
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            text.replace(i, 2, " "); // C1 control, U+0080..U+009F
        } else if (c == 0xE2 && text.compare(i + 1, 1, "\x80") == 0 && i + 2 < text.size() &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            text.replace(i, 3, " "); // line and paragraph separator
        }
    }
    return text;
}
