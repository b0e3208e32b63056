#pragma once

#include "settings/Settings.h"
#include "transmission/StatusReport.h"
#include "transmission/TransportSet.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What the mails of a line need besides the settings: the transports, the
// data folder (ending in the path separator), the disk serial number and where
// status lines go. Copies; the reporter refers to the thread it came from.
struct TTransmissionContext {
    TTransportSet Transports;
    std::string DataFolder;
    std::string DiskSerial;
    TStatusReporter Report;
};

// The one worker thread: decides when a transmission is due and runs it. Every
// line it has to tell goes through ReportStatus to the main thread.
//
// Create it with std::make_shared, set DiskSerial and the status callback, then
// Start. Stop asks the work to end at its next safe point and joins the
// thread; the running thread holds a reference to the object, so the object
// outlives a thread that Stop had to leave behind.
class TSendAllDataThread : public std::enable_shared_from_this<TSendAllDataThread> {
public:
    enum : std::int32_t {
        StateStarting = -7,
        StateAwaitingFirstSend = -6,
        StateRunning = 0,
        StateSendFailed = -99,
    };

    // dataFolder ends in the path separator; attachments are made there.
    TSendAllDataThread(TTransportSet transports, TMainThreadInvoker runOnMainThread,
                       std::string dataFolder);
    ~TSendAllDataThread();
    TSendAllDataThread(const TSendAllDataThread&) = delete;
    TSendAllDataThread& operator=(const TSendAllDataThread&) = delete;

    void Start();
    // Asks the thread to end and waits up to timeoutMs. True when it ended; it
    // is then joined. False: it is still inside a call that does not return in
    // time (a hung file system); it ends by itself later, and a program that
    // wants to quit now must end its process without running static destructors.
    // From the thread that created the object.
    bool Stop(std::uint32_t timeoutMs);
    bool Terminated() const { return terminated_; }
    // Asks a running transmission to stop at its next safe point (between
    // files, pieces and blocks while packing and encoding, between mails),
    // without waiting; why is told in the status line that says it stopped.
    // From any thread.
    void RequestStop(const std::string& why);

    std::atomic<std::int32_t> State{StateStarting};
    std::atomic<bool> ForceRequested{false};
    std::atomic<bool> ShowWindowRequested{false};
    std::string DiskSerial;

    void SetStatusCallback(TStatusCallback callback);
    // For the end of the program, when the main thread serves no more calls:
    // from now on every line goes to callback on the thread that reports it,
    // so that the last lines (the stop of a transmission) still reach callback.
    void SetClosingStatusCallback(TStatusCallback callback);

    // Hands one line to the main thread and waits until it was shown. False
    // when no callback is set (the line is dropped) or the main thread no
    // longer serves calls.
    bool ReportStatus(const std::string& Text, TColor Color, bool NewLine, bool ToLogFile);

    // One full transmission: 0 when every line went out whole, -1 otherwise
    // (also when a line's mail went out without a file that could not be
    // packed). Works
    // on one snapshot of the settings taken at its start.
    int SendAllData();
    // One line to the active recipients and the status server. Settings is
    // the caller's snapshot; these never read the global settings object.
    // OnlyTo, when given, limits the deliveries to these addresses (a retry);
    // the addresses whose delivery failed are added to FailedTo when given.
    int SendLineData(const std::string& AttachmentPath, TCTPLineCFG LineConfig,
                     const TSettings& Settings, const std::vector<std::string>* OnlyTo = nullptr,
                     std::vector<std::string>* FailedTo = nullptr);
    // The failed deliveries of the last transmission once more, when their
    // retry is due: each line's attachment is built again and sent only to the
    // addresses that failed. 0 when all of them went out now, -1 otherwise.
    // LastDataSend stays as it is.
    int RetryFailedDeliveries();
    // When the next retry is due (a date-time), or 0 when none is pending.
    double NextRetryDue() const;
    // LineReport with this machine's DiskSerial.
    std::string BuildLineInfo(TCTPLineCFG LineConfig, const TSettings& Settings) const;
    // BuildAttachment, telling through ReportStatus.
    int CreateAttachment(const std::string& AttachmentPath, TCTPLineCFG LineConfig,
                         const TSettings& Settings);

    // AttachmentPathIn the thread's data folder.
    std::string AttachmentPathFor(const TCTPLineCFG& line, const TSettings& Settings) const;
    // ReportStatus as a reporter for the units that tell their progress.
    TStatusReporter Reporter();
    // For work outside the thread that builds and sends the same mails (the
    // test e-mail). DiskSerial is read as it is now.
    TTransmissionContext Context();

    // A transmission and a test e-mail build the same attachment files, so
    // they take turns: whoever builds attachments holds the turn. The thread
    // takes it for each transmission and, while a test e-mail holds it, leaves
    // a due or forced transmission for a later tick; a test e-mail that finds
    // a transmission running does not start. Empty (owns no lock) when the
    // turn is taken. Never called twice on one thread.
    std::unique_lock<std::mutex> TryTakeAttachmentTurn();
    // The time left until the next transmission, in the regional long time
    // format: LastDataSend + 24 - now as a time of day, but never midnight for
    // a whole day left, nor the time a transmission is overdue.
    std::string NextSendTimeText() const;
    // When the next transmission is due: a day after the last one, or now
    // when that has passed.
    double NextSendDue() const;
    // The countdown line: the next-send time and, while failed deliveries wait,
    // when their next retry is due.
    std::string CountdownText() const;
    // The line logged at the start and after a transmission: the time left,
    // the moment it ends, and when the next retry is due.
    std::string NextSendText() const;
    // For a run that found nothing due: when the next transmission and the
    // next retry are.
    std::string DueText() const;

    // One tick of the schedule. The thread calls it every 25 ms; tests drive it.
    void Step();

    // The clock; tests install a fake one before Start.
    std::function<double()> Now;
    // Called on the thread after every transmission with its result; set
    // before Start. The headless client waits for it.
    std::function<void(int result)> TransmissionFinished;

private:
    void Execute();
    void Transmit();
    // True when the turn was free and a transmission ran.
    bool TransmitInTurn();
    void Retry();
    void Sleep(std::uint32_t ms);
    // " - next retry of the failed deliveries at ..." while one waits, else "".
    std::string RetryText() const;
    // One mail through the selected transport, unless the server refused a
    // login earlier in this run: then no second login is tried, and the
    // failure says why.
    std::string SendInRun(const TSettings& Settings, const std::string& AttachmentPath,
                          const std::string& Subject, const std::string& body,
                          const std::string& address);

    TTransportSet transports_;
    TMainThreadInvoker runOnMainThread_;
    std::string dataFolder_;
    std::thread::id mainThreadId_;

    std::mutex callbackMutex_;
    TStatusCallback statusCallback_;
    bool callbackOnReporter_ = false; // under callbackMutex_

    std::mutex attachmentTurn_;

    // The first refused login of the running transmission or retry, cleared
    // when the next one starts. Only the thread that runs them touches it.
    std::string refusedLogin_;

    std::mutex runMutex_;
    std::condition_variable runChanged_;
    std::atomic<bool> terminated_{false};
    std::string stopReason_; // under runMutex_
    bool started_ = false;
    bool finished_ = false;
    // Joined by Stop once it has finished; detached only when the object ends
    // on the thread itself (a thread that Stop had to leave behind).
    std::thread worker_;
};

// The one instance, owned by the program's entry point.
extern std::shared_ptr<TSendAllDataThread> TransmissionThread;
