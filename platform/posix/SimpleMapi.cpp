#include "platform/SimpleMapi.h"
#include "platform/Process.h"

#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Without Simple MAPI the user's mail program is reached through the sendmail
// interface that every Unix mail system offers: the message goes to
// "sendmail -t -i", which takes the recipients from its headers and fills in
// the sender itself.

namespace platform {

namespace {

struct SendmailLibrary {
    std::string Program;
    unsigned IdleLimitMilliseconds;
};

// As long as the SMTP reply time-out: a mail program that shows no sign of
// life for that long is taken for hung.
constexpr unsigned kDefaultIdleLimitMilliseconds = 120 * 1000;

unsigned IdleLimit() {
    const char* named = std::getenv("EMAILCLIENT_SENDMAIL_IDLE_MS");
    if (named && *named) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(named, &end, 10);
        if (end && *end == '\0' && value > 0 && value <= 24ul * 3600 * 1000)
            return static_cast<unsigned>(value);
    }
    return kDefaultIdleLimitMilliseconds;
}

thread_local std::string LastReason;

std::string SecondsText(unsigned milliseconds) {
    std::string text = std::to_string(milliseconds / 1000);
    if (milliseconds % 1000 != 0) {
        const std::string fraction = std::to_string(1000 + milliseconds % 1000);
        text += "." + fraction.substr(1, fraction.find_last_not_of('0'));
    }
    return text;
}

// The last non-empty line of what the program wrote.
std::string LastLine(const std::string& output) {
    const std::size_t end = output.find_last_not_of(" \t\r\n");
    if (end == std::string::npos)
        return {};
    const std::size_t start = output.find_last_of("\r\n", end);
    return output.substr(start == std::string::npos ? 0 : start + 1,
                         end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string SendmailProgram() {
    const char* named = std::getenv("EMAILCLIENT_SENDMAIL");
    return named && *named ? named : "/usr/sbin/sendmail";
}

bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Loaded libraries live as long as the process, like a DLL that is never freed.
std::mutex LibrariesMutex;
std::deque<SendmailLibrary> Libraries;

} // namespace

std::string SimpleMapiLocation() {
    const char* named = std::getenv("EMAILCLIENT_SENDMAIL");
    if (named && *named)
        return std::string(named) + " (named by EMAILCLIENT_SENDMAIL)";
    return SendmailProgram();
}

bool SimpleMapiInstalled() {
    return IsExecutableFile(SendmailProgram());
}

void* LoadSimpleMapiLibrary() {
    const std::string program = SendmailProgram();
    if (!IsExecutableFile(program))
        return nullptr;
    std::lock_guard<std::mutex> lock(LibrariesMutex);
    Libraries.push_back(SendmailLibrary{program, IdleLimit()});
    return &Libraries.back();
}

void* FindMapiSendMail(void* library) {
    return library;
}

std::string LastMailProgramReason() {
    return LastReason;
}

std::uint32_t CallMapiSendMail(void* entry, MapiMessage& message, std::uint32_t /*flags*/,
                               const MailComposer& compose,
                               const std::function<bool()>& endRequested) {
    LastReason.clear();
    if (entry == nullptr)
        return MAPI_USER_ABORT;
    const auto& library = *static_cast<const SendmailLibrary*>(entry);

    // The message streams from the composer into the program's input.
    std::unique_ptr<MailBytes> mail;
    const std::uint32_t composed = compose ? compose(message, mail) : MAPI_E_FAILURE;
    if (composed != SUCCESS_SUCCESS)
        return composed;
    if (!mail)
        return MAPI_E_FAILURE;
    std::string error;

    ProcessRequest request;
    request.Program = library.Program;
    request.Arguments = {"-t", "-i"};
    request.NextInput = [&mail, &error](std::string& piece) {
        if (mail->Next(piece, error))
            return InputStep::More;
        return error.empty() ? InputStep::End : InputStep::Abort;
    };
    request.IdleLimitMilliseconds = library.IdleLimitMilliseconds;
    request.EndRequested = endRequested;
    const ProcessResult result = RunProcess(request);
    if (result.Started && result.Exited && result.ExitCode == 0)
        return SUCCESS_SUCCESS;
    if (!result.Started)
        LastReason = library.Program + ": " + result.StartError;
    else if (result.InputAborted)
        LastReason = error;
    else if (result.Stopped)
        LastReason = library.Program + " was ended: the sending was stopped";
    else if (result.TimedOut)
        LastReason = library.Program + " showed no sign of progress for " +
                     SecondsText(library.IdleLimitMilliseconds) + " seconds and was ended";
    else
        LastReason = LastLine(result.ErrorOutput);
    return MAPI_E_FAILURE;
}

} // namespace platform
