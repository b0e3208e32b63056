/*
 * Sends a mail by handing it to an external command-line mailer and turns the outcome into a text,
 * where empty means success. The mailer's presence and the values are checked first; then a
 * process-wide guard is taken, the body and a record of the command line are written to the data
 * folder, and the mailer runs there. The guard is held until the function returns, because all
 * callers share the file names. Failures, exceptions included, come back as the returned text.
 */
#include "transports/RelayTransport.h"
#include "transports/StopCheck.h"

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Process.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

const char* const kNotFound = "BLAT.EXE not found!";

// Turns CRLF, lone LF and lone CR into CRLF. A CR directly before an LF is skipped and the LF then
// writes the pair, so "a\r\nb\rc" becomes "a\r\nb\r\nc\r\n". Empty text becomes a single "\r\n".
std::string WithCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        if (text[i] == '\n' || text[i] == '\r')
            out += "\r\n";
        else
            out += text[i];
    }
    // The body ends in one line break, as the other transports send it: the
    // info block brings its own.
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)
        out += "\r\n";
    return out;
}

bool WriteFile(const std::string& path, const std::string& content, std::string& error) {
    std::string reason;
    if (!platform::WriteOwnFile(path, content, platform::WriteMode::Replace, &reason)) {
        error = "Cannot write \"" + path + "\": " + reason;
        return false;
    }
    return true;
}

// The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there, compare
// as below 0x20 and get accented text refused. Tabs count as control characters too.
bool HoldsControlCharacter(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

// The last line the mailer wrote: its reason for failing.
std::string LastLine(const std::string& output) {
    // Trailing blanks and line breaks are dropped first, so "x\r\nfoo \r\n" gives end 5 and begin
    // 3, hence "foo". Output of nothing but white space gives an empty string.
    std::size_t end = output.find_last_not_of(" \t\r\n");
    if (end == std::string::npos)
        return {};
    std::size_t begin = output.find_last_of("\r\n", end);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return output.substr(begin, end - begin + 1);
}

// The result ends in a delimiter, so callers can append a file name directly.
std::string WithDelimiter(const std::string& folder) {
    std::string out = folder.empty() ? platform::ExecutableFolder() : folder;
    if (out.empty() || out.back() != platform::PathDelimiter())
        out += platform::PathDelimiter();
    return out;
}

// EmailBody.txt and the record are shared by every call: a second call waits
// until the first mailer is done with them, serving its thread's events
// meanwhile. A call from inside those events (the same thread) cannot wait for
// itself and is refused.
class TFilesInUse {
public:
    enum Outcome { Acquired, SameThread, ShuttingDown };

    // Tries about every 20 ms to become the owner, and looks for shutdown only after finding
    // another thread in possession. Callers must check Result, since the constructor also returns
    // without ownership.
    explicit TFilesInUse(const TRelayOptions& options) {
        const std::thread::id self = std::this_thread::get_id();
        for (;;) {
            {
                // The lock covers only the look at Owner. It must be released before the callbacks
                // and the sleep: the owner's destructor needs the mutex to let go, and an event
                // served here may construct another guard on this same thread.
                std::lock_guard<std::mutex> lock(OwnerMutex);
                if (!Owner) {
                    Owner = self;
                    Result = Acquired;
                    return;
                }
                if (*Owner == self) {
                    Result = SameThread;
                    return;
                }
            }
            if (options.ShuttingDown && options.ShuttingDown()) {
                Result = ShuttingDown;
                return;
            }
            if (options.ServePendingEvents)
                options.ServePendingEvents();
            platform::SleepMilliseconds(20);
        }
    }
    TFilesInUse(const TFilesInUse&) = delete;
    TFilesInUse& operator=(const TFilesInUse&) = delete;
    ~TFilesInUse() {
        // A refused guard must leave Owner alone, as it belongs to the call that is still running.
        if (Result == Acquired) {
            std::lock_guard<std::mutex> lock(OwnerMutex);
            Owner.reset();
        }
    }
    Outcome Result = ShuttingDown;

private:
    // One owner for the whole process, whatever folder a call uses, so calls with different data
    // folders wait for each other as well.
    static inline std::mutex OwnerMutex;
    static inline std::optional<std::thread::id> Owner;
};

} // namespace

std::string RelayMailerFileName() {
    return platform::ExecutableFileName("blat");
}

std::string SendByRelayServer(const std::string& AttachmentPath, const std::string& Subject,
                              const std::string& BodyText, const std::string& Recipient,
                              const std::string& AliasSender, const std::string& ServerName,
                              const TRelayOptions& Options) {
    try {
        const std::string folder = WithDelimiter(Options.Folder);
        const std::string mailer = WithDelimiter(Options.MailerFolder) + RelayMailerFileName();
        // With an error code the check reports an unreachable path as false instead of throwing.
        std::error_code ignored;
        if (!std::filesystem::is_regular_file(platform::FsPath(mailer), ignored))
            return kNotFound;

        // A line break would end the recorded command line early and start a
        // new one of someone else's making.
        for (const std::string* value :
             {&Subject, &Recipient, &AliasSender, &ServerName, &AttachmentPath})
            if (HoldsControlCharacter(*value))
                return "The mail was not sent: subject, recipient, sender, server and attachment "
                       "path must not hold line breaks or other control characters.";

        // Must stay a named local: its lifetime covers both file writes and the mailer's run, and
        // each return below releases it.
        const TFilesInUse inUse(Options);
        if (inUse.Result == TFilesInUse::SameThread)
            return "The mail was not sent: the mailer is still busy with another mail.";
        if (inUse.Result == TFilesInUse::ShuttingDown)
            return "The mail was not sent: the program is shutting down.";

        std::string error;
        if (!WriteFile(folder + "EmailBody.txt", WithCrLf(BodyText), error))
            return error;

        // The body file is named without its folder, which works because the mailer's working
        // directory is set to that folder below.
        std::vector<std::string> arguments = {"EmailBody.txt", "-subject", Subject,
                                              "-to",           Recipient,  "-server",
                                              ServerName,      "-f",       AliasSender};
        if (!AttachmentPath.empty()) {
            arguments.push_back("-attach");
            arguments.push_back(AttachmentPath);
        }
        // Written before the start, so the record is there even when the mailer fails; if it
        // cannot be written, nothing is sent.
        if (!WriteFile(folder + "LastBLAT_Email.bat",
                       platform::CommandLineRecord(mailer, arguments) + "\r\n", error))
            return error;

        platform::ProcessRequest request;
        request.Program = mailer;
        request.Arguments = arguments;
        request.WorkingDirectory = folder;
        request.ServePendingEvents = Options.ServePendingEvents;
        request.StopWaiting = Options.ShuttingDown;
        request.Background = Options.Background;
        // A transmission that is asked to stop ends the mailer with it.
        request.EndRequested = [] { return StopRequestedOnThisThread(); };
        const platform::ProcessResult run = platform::RunProcess(request);
        // The order counts: the exit code is read only after a failed start, a stop and an
        // unfinished run have been ruled out.
        if (!run.Started)
            return kNotFound;
        if (run.Stopped)
            return "The sending was stopped: the mailer was ended before it was done.";
        if (!run.Exited)
            return "The program is shutting down; the mailer was left running and its result is "
                   "unknown.";
        if (run.ExitCode == 0)
            return {};
        // An empty reason must not be returned, since callers would take it for success; the exit
        // code is reported instead.
        const std::string reason = LastLine(run.Output);
        if (!reason.empty())
            return reason;
        return "The mailer failed with exit code " + std::to_string(run.ExitCode) + ".";
    } catch (const std::exception& e) {
        return std::string("The mail could not be passed to the mailer: ") + e.what();
    } catch (...) {
        return "The mail could not be passed to the mailer.";
    }
}
