#include "platform/SimpleMapi.h"
#include "platform/MailDate.h"
#include "platform/Process.h"
#include "transports/MailMessage.h"

#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <strings.h>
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
};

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

std::string Text(const char* text) {
    return text ? text : "";
}

} // namespace

bool SimpleMapiInstalled() {
    return IsExecutableFile(SendmailProgram());
}

void* LoadSimpleMapiLibrary() {
    const std::string program = SendmailProgram();
    if (!IsExecutableFile(program))
        return nullptr;
    std::lock_guard<std::mutex> lock(LibrariesMutex);
    Libraries.push_back(SendmailLibrary{program});
    return &Libraries.back();
}

void* FindMapiSendMail(void* library) {
    return library;
}

std::uint32_t CallMapiSendMail(void* entry, MapiMessage& message, std::uint32_t /*flags*/) {
    if (entry == nullptr)
        return MAPI_USER_ABORT;
    const auto& library = *static_cast<const SendmailLibrary*>(entry);

    TMailMessage mail;
    mail.Subject = Text(message.lpszSubject);
    mail.BodyText = Text(message.lpszNoteText);
    mail.Date = MailDateNow();
    if (message.nRecipCount == 0 || message.lpRecips == nullptr)
        return MAPI_E_UNKNOWN_RECIPIENT;
    for (std::uint32_t i = 0; i < message.nRecipCount; ++i) {
        const MapiRecipDesc& recipient = message.lpRecips[i];
        // Copies to other classes would need headers sendmail -t treats
        // differently (Bcc); the transport only ever sends "To".
        if (recipient.ulRecipClass != MAPI_TO)
            return MAPI_E_BAD_RECIPTYPE;
        std::string address = Text(recipient.lpszAddress);
        if (address.size() >= 5 && ::strncasecmp(address.c_str(), "SMTP:", 5) == 0)
            address.erase(0, 5);
        if (address.empty())
            address = Text(recipient.lpszName);
        if (!IsUsableAddress(address))
            return MAPI_E_UNKNOWN_RECIPIENT;
        mail.To.push_back(TMailAddress{Text(recipient.lpszName), address});
    }
    if (message.nFileCount > 1)
        return 9; // MAPI_E_TOO_MANY_FILES: one attachment is all the message builder takes
    if (message.nFileCount == 1 && message.lpFiles != nullptr) {
        const std::string path = Text(message.lpFiles[0].lpszPathName);
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            return MAPI_E_ATTACHMENT_NOT_FOUND;
        std::ifstream probe(path, std::ios::binary);
        if (!probe || !S_ISREG(info.st_mode))
            return MAPI_E_ATTACHMENT_OPEN_FAILURE;
        mail.AttachmentPath = path;
    }

    std::string wire;
    std::string error;
    if (!BuildMailMessage(mail, wire, error))
        return MAPI_E_ATTACHMENT_OPEN_FAILURE;

    ProcessRequest request;
    request.Program = library.Program;
    request.Arguments = {"-t", "-i"};
    request.Input = std::move(wire);
    const ProcessResult result = RunProcess(request);
    return result.Started && result.Exited && result.ExitCode == 0 ? SUCCESS_SUCCESS
                                                                   : MAPI_E_FAILURE;
}

} // namespace platform
