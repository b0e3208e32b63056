/*
 * Hands one mail with an attachment to the user's mail program through Simple MAPI, and turns each
 * outcome into text, empty on success. TSystemMail::Send fills a MAPI message from C++ strings,
 * gets the entry point from Entry, calls it through the layer's functions and translates the code
 * that comes back. The platform layer passes ComposeSystemMail along with the call, which turns
 * the same MAPI message back into a TMailMessage and exposes it as a stream of pieces. The library
 * and entry point found by one send are kept for later ones, guarded by a mutex.
 */
#include "transports/SystemMailTransport.h"

#include "platform/MailDate.h"
#include "platform/Paths.h"
#include "transports/MailMessage.h"
#include "transports/StopCheck.h"

#include <filesystem>
#include <fstream>
#include <vector>

namespace {

// Simple MAPI wants writable C strings; these own them for one call.
std::vector<char> Writable(const std::string& text) {
    // The result is one longer than the text: "ab" gives three chars and an empty string gives
    // one, so data() points at a terminated string even for empty input.
    std::vector<char> out(text.begin(), text.end());
    out.push_back('\0');
    return out;
}

std::string Text(const char* text) {
    // MAPI string fields may be null, and building a std::string from a null pointer is undefined,
    // so null becomes empty here.
    return text ? text : "";
}

// Compares without regard to ASCII case, independent of the locale. sizeof Prefix is 6 with its
// terminator, so five characters are needed and indexes 0 to 4 are compared.
bool StartsWithSmtpPrefix(const std::string& address) {
    static constexpr char Prefix[] = "smtp:";
    if (address.size() < sizeof Prefix - 1)
        return false;
    for (std::size_t i = 0; i + 1 < sizeof Prefix; ++i) {
        const char c = address[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != Prefix[i])
            return false;
    }
    return true;
}

// Adapts the pull-style message source to the interface through which the platform reads a mail.
// It owns the source, so the mail can still be read after ComposeSystemMail has returned.
class TComposedMail final : public platform::MailBytes {
public:
    TMailMessageSource Source;
    bool Next(std::string& piece, std::string& error) override {
        return Source.Next(piece, error);
    }
};

} // namespace

// Checks recipients first, then the attachment, and returns the code of the first fault it meets.
// The caller's mail is assigned only once the source has opened, so a failed call leaves it as it
// was.
std::uint32_t ComposeSystemMail(const platform::MapiMessage& message,
                                std::unique_ptr<platform::MailBytes>& mail) {
    try {
        TMailMessage built;
        built.Subject = Text(message.lpszSubject);
        built.BodyText = Text(message.lpszNoteText);
        built.Date = platform::MailDateNow();
        if (message.nRecipCount == 0 || message.lpRecips == nullptr)
            return platform::MAPI_E_UNKNOWN_RECIPIENT;
        for (std::uint32_t i = 0; i < message.nRecipCount; ++i) {
            const platform::MapiRecipDesc& recipient = message.lpRecips[i];
            // Copies to other classes would need headers sendmail -t treats
            // differently (Bcc); the transport only ever sends "To".
            if (recipient.ulRecipClass != platform::MAPI_TO)
                return platform::MAPI_E_BAD_RECIPTYPE;
            std::string address = Text(recipient.lpszAddress);
            // Send writes the prefix in upper case and it is removed here in either case: "SMTP:x"
            // becomes "x".
            if (StartsWithSmtpPrefix(address))
                address.erase(0, 5);
            // Without an address the name stands in for it, as when the field was null or held
            // only the prefix. The result must still pass IsUsableAddress.
            if (address.empty())
                address = Text(recipient.lpszName);
            if (!IsUsableAddress(address))
                return platform::MAPI_E_UNKNOWN_RECIPIENT;
            built.To.push_back(TMailAddress{Text(recipient.lpszName), address});
        }
        // One attachment is all the message builder takes.
        if (message.nFileCount > 1)
            return platform::MAPI_E_TOO_MANY_FILES;
        if (message.nFileCount == 1 && message.lpFiles != nullptr) {
            const std::string path = Text(message.lpFiles[0].lpszPathName);
            // With an error code, status reports a failure instead of throwing, so a path that
            // cannot be examined ends as "not found" and not as the general failure below.
            std::error_code failed;
            const auto status = std::filesystem::status(platform::FsPath(path), failed);
            if (failed || !std::filesystem::exists(status))
                return platform::MAPI_E_ATTACHMENT_NOT_FOUND;
            // Opening the file tells an unreadable attachment from a missing one. The test for a
            // regular file is needed as well, because some systems let a directory be opened for
            // reading.
            std::ifstream probe(platform::FsPath(path), std::ios::binary);
            if (!probe || !std::filesystem::is_regular_file(status))
                return platform::MAPI_E_ATTACHMENT_OPEN_FAILURE;
            built.AttachmentPath = path;
        }

        auto composed = std::make_unique<TComposedMail>();
        std::string error;
        if (!composed->Source.Open(built, error))
            return platform::MAPI_E_ATTACHMENT_OPEN_FAILURE;
        mail = std::move(composed);
        return platform::SUCCESS_SUCCESS;
    } catch (...) {
        // Exceptions stop here, so the code that calls back for the mail gets an ordinary MAPI
        // code.
        return platform::MAPI_E_FAILURE;
    }
}

// The stop check is per thread, so the inner lambda sees the request of a transmission only when
// it runs on the thread that is sending.
TSimpleMapiLayer PlatformSimpleMapiLayer() {
    return TSimpleMapiLayer{
        platform::SimpleMapiInstalled, platform::LoadSimpleMapiLibrary, platform::FindMapiSendMail,
        [](void* entry, platform::MapiMessage& message, std::uint32_t flags) {
            // A transmission asked to stop ends the mail program with it.
            return platform::CallMapiSendMail(entry, message, flags, ComposeSystemMail,
                                              [] { return StopRequestedOnThisThread(); });
        },
        platform::LastMailProgramReason, platform::SimpleMapiLocation};
}

std::string NoMailProgramText(const std::string& location) {
    if (location.empty())
        return "No mail program was found.";
    return "No mail program was found: looked for " + location + ".";
}

// Send treats an empty text as success, so only SUCCESS_SUCCESS may yield one; a new case needs a
// text that is not empty.
std::string SimpleMapiResultText(std::uint32_t code) {
    switch (code) {
    case platform::SUCCESS_SUCCESS:
        return {};
    case platform::MAPI_USER_ABORT:
        return "The user canceled one of the dialog boxes!";
    case platform::MAPI_E_FAILURE:
        return "One or more unspecified errors occurred!";
    case platform::MAPI_E_LOGIN_FAILURE:
        return "There was no default logon, and the user failed to log on successfully when the "
               "logon dialog box was displayed!";
    case platform::MAPI_E_INSUFFICIENT_MEMORY:
        return "There was insufficient memory to proceed!";
    case platform::MAPI_E_TOO_MANY_FILES:
        return "There were too many file attachments!";
    case platform::MAPI_E_TOO_MANY_RECIPIENTS:
        return "There were too many recipients!";
    case platform::MAPI_E_ATTACHMENT_NOT_FOUND:
        return "The specified attachment was not found!";
    case platform::MAPI_E_ATTACHMENT_OPEN_FAILURE:
        return "The specified attachment could not be open!";
    case platform::MAPI_E_UNKNOWN_RECIPIENT:
        return "A recipient did not appear in the address list!";
    case platform::MAPI_E_BAD_RECIPTYPE:
        return "The type of a recipient was not MAPI_TO, MAPI_CC, or MAPI_BCC!";
    case platform::MAPI_E_TEXT_TOO_LARGE:
        return "The text in the message was too large to sent!";
    case platform::MAPI_E_AMBIGUOUS_RECIPIENT:
        return "A recipient matched more than one of the recipient descriptor structures and "
               "MAPI_DIALOG was not set!";
    default:
        return "Simple MAPI error " + std::to_string(code) + "!";
    }
}

TSystemMail::TSystemMail(TSimpleMapiLayer layer) : layer_(std::move(layer)) {}

void* TSystemMail::Entry() {
    // The lock covers the lookup only. It is released before Send calls the mail program, so a
    // long call does not hold up another thread here.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!decided_) {
        // Set before the checks, so a load that fails or throws is not tried again.
        decided_ = true;
        if (layer_.Installed())
            library_ = layer_.Load();
    }
    if (entry_ == nullptr && library_ != nullptr)
        entry_ = layer_.Find(library_);
    return entry_;
}

std::string TSystemMail::Send(const std::string& AttachmentPath, const std::string& Subject,
                              const std::string& BodyText, const std::string& RecipientName,
                              const std::string& RecipientAddress) {
    try {
        std::error_code ignored;
        if (!std::filesystem::exists(platform::FsPath(AttachmentPath), ignored))
            return "File \"" + AttachmentPath + "\" not found!";

        // The MAPI structures below hold bare pointers into these buffers, so the buffers must
        // stay alive and unchanged until the call has returned.
        std::vector<char> subject = Writable(Subject);
        std::vector<char> note = Writable(BodyText);
        std::vector<char> name = Writable(RecipientName);
        std::vector<char> address = Writable("SMTP:" + RecipientAddress);
        std::vector<char> path = Writable(AttachmentPath);

        platform::MapiRecipDesc recipient;
        recipient.ulRecipClass = platform::MAPI_TO;
        recipient.lpszName = name.data();
        recipient.lpszAddress = address.data();

        platform::MapiFileDesc file;
        file.lpszPathName = path.data();

        platform::MapiMessage message;
        message.lpszSubject = subject.data();
        message.lpszNoteText = note.data();
        message.nRecipCount = 1;
        message.lpRecips = &recipient;
        message.nFileCount = 1;
        message.lpFiles = &file;

        void* entry = Entry();
        // Nobody canceled anything: the user must be told what is missing.
        if (entry == nullptr)
            return NoMailProgramText(layer_.Location ? layer_.Location() : std::string());
        std::string text = SimpleMapiResultText(
            layer_.Call(entry, message, platform::MAPI_LOGON_UI | platform::MAPI_NEW_SESSION));
        // Reason speaks of the last call on this thread, so it is asked directly afterwards and
        // only on failure. A reason "disk full" is appended as " (disk full)".
        if (!text.empty() && layer_.Reason) {
            const std::string reason = layer_.Reason();
            if (!reason.empty())
                text += " (" + reason + ")";
        }
        return text;
    } catch (const std::exception& e) {
        return std::string("The mail could not be handed to the mail program: ") + e.what();
    } catch (...) {
        return "The mail could not be handed to the mail program.";
    }
}

std::string SendBySystemMail(const std::string& AttachmentPath, const std::string& Subject,
                             const std::string& BodyText, const std::string& RecipientName,
                             const std::string& RecipientAddress) {
    // Created on first use and shared by all callers, which is what makes the decision and the
    // loaded library last from one mail to the next.
    static TSystemMail systemMail;
    return systemMail.Send(AttachmentPath, Subject, BodyText, RecipientName, RecipientAddress);
}
