#include "transmission/SendAllDataThread.h"

#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Paths.h"
#include "settings/Identity.h"
#include "transmission/AttachmentBuilder.h"
#include "transmission/LineReport.h"
#include "transmission/StatusServer.h"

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

TSendAllDataThread::~TSendAllDataThread() = default;

void TSendAllDataThread::Start() {
    std::lock_guard<std::mutex> lock(runMutex_);
    if (started_)
        return;
    started_ = true;
    // The thread keeps the object alive for as long as it runs; it is detached
    // so that neither a slow transport nor the end of the program can turn its
    // std::thread into a call of std::terminate.
    std::thread([self = shared_from_this()] {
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
    }).detach();
}

bool TSendAllDataThread::Stop(std::uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(runMutex_);
    terminated_ = true;
    runChanged_.notify_all();
    if (!started_)
        return true;
    return runChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return finished_; });
}

void TSendAllDataThread::Sleep(std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(runMutex_);
    runChanged_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return terminated_.load(); });
}

void TSendAllDataThread::SetStatusCallback(TStatusCallback callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    statusCallback_ = std::move(callback);
}

bool TSendAllDataThread::ReportStatus(const std::string& Text, TColor Color, bool NewLine,
                                      bool ToLogFile) {
    const StatusReport report{StatusLineText(Text), Color, NewLine, ToLogFile};
    TStatusCallback callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callback = statusCallback_;
    }
    if (!callback)
        return false;
    if (std::this_thread::get_id() == mainThreadId_ || !runOnMainThread_) {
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

std::string TSendAllDataThread::NextSendTimeText() const {
    return platform::FormatDateTime(platform::Regional().LongTimeFormat,
                                    GetLastDataSend() + 24.0 - Now());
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
            ReportStatus("Next Data will be send in : " + NextSendTimeText(), clBlack, true, true);
            State = StateRunning;
        }
        break;
    case StateAwaitingFirstSend:
        if (ForceRequested && TransmitInTurn())
            ReportStatus("####  Email Data Control Thread ready ####", clBlue, true, true);
        break;
    case StateRunning:
        ShowWindowRequested = false;
        ReportStatus("Next Data will be transmitted in : " + NextSendTimeText(), clBlack, false,
                     false);
        // A request made while a test e-mail builds the attachments waits for it.
        if (ForceRequested) {
            if (auto turn = TryTakeAttachmentTurn()) {
                ReportStatus("Data transmit has been forced !", clBlue, true, true);
                ForceRequested = false;
                Transmit();
            }
        }
        if (std::fabs(Now() - GetLastDataSend()) > 1.0)
            TransmitInTurn();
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

void TSendAllDataThread::Transmit() {
    const int result = SendAllData();
    State = result == 0 ? StateRunning : StateSendFailed;
    if (TransmissionFinished)
        TransmissionFinished(result);
}

int TSendAllDataThread::SendAllData() {
    // The set-up dialogs may store new settings meanwhile; this transmission
    // goes out as the settings were when it started.
    const TSettings settings = SettingsSnapshot();
    int result = 0;
    // One line; false when the transmission must stop here.
    auto transmitLine = [&](const TCTPLineCFG& line) {
        const std::string path = AttachmentPathFor(line, settings);
        try {
            const int built = CreateAttachment(path, line, settings);
            // An incomplete attachment still goes out: what it holds is what
            // the server needs most; the run counts as failed all the same.
            if (built == AttachmentIncomplete) {
                result = -1;
            } else if (built != 0) {
                ReportStatus("An Error occured while creating attachment " + path, clRed, true,
                             true);
                ReportStatus("No Email will be send!", clRed, true, true);
                result = -1;
                return false;
            }
            if (SendLineData(path, line, settings) != 0)
                result = -1;
        } catch (const std::exception& e) {
            // An error nobody expected (a full disk, no memory) must not end
            // the schedule: the user sees it, the next line and day go on.
            ReportStatus("An Error occured while sending " + line.Name + ": " + e.what(), clRed,
                         true, true);
            result = -1;
        }
        return true;
    };

    if (settings.ClientType == SingleMachineClient) {
        transmitLine(settings.SingleMachine);
    } else {
        for (int n = 0; n < MaxLines && !terminated_; ++n) {
            // A line switched off by the user is not transmitted.
            if (!settings.Lines[n].Active)
                continue;
            if (!transmitLine(settings.Lines[n]))
                break;
        }
    }
    if (terminated_)
        return -1; // the program is ending; the next start transmits again

    SetLastDataSend(Now());
    ReportStatus("Next Data will be send in : " + NextSendTimeText(), clBlack, true, true);
    return result;
}

std::string TSendAllDataThread::BuildLineInfo(TCTPLineCFG LineConfig,
                                              const TSettings& Settings) const {
    return LineReport(LineConfig, Settings, DiskSerial);
}

int TSendAllDataThread::CreateAttachment(const std::string& AttachmentPath, TCTPLineCFG LineConfig,
                                         const TSettings& Settings) {
    return BuildAttachment(AttachmentPath, LineConfig, Settings, Reporter());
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
                                     const TSettings& Settings) {
    const std::string body = BuildLineInfo(LineConfig, Settings);
    std::error_code ec;
    std::filesystem::remove(EmailTokenFileName, ec);

    int result = 0;
    bool serveStatusServer = true;
    for (int n = 0; n < MaxRecipients && !terminated_; ++n) {
        if (!Settings.RecipientActive[n])
            continue;
        const std::string address = Settings.RecipientEmail[n];
        if (address == StatusServerAddress)
            serveStatusServer = false;
        const std::string error = SendBySelectedTransport(transports_, Settings, AttachmentPath,
                                                          LineConfig.Name, body, address);
        if (!error.empty()) {
            ReportStatus("An Error occured while sending Email to " + address, clRed, true, true);
            ReportStatus("Result: " + error, clRed, true, true);
            result = -1;
        } else {
            ReportStatus("Successfully send Data to " + address, clGreen, true, true);
        }
    }
    if (terminated_)
        return -1;

    if (serveStatusServer && SendBySelectedTransport(transports_, Settings, AttachmentPath,
                                                     LineConfig.Name, body, StatusServerAddress)
                                 .empty()) {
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
    }
    return result;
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
