#include "transports/SystemMailTransport.h"

#include "platform/Paths.h"

#include <filesystem>
#include <vector>

namespace {

// Simple MAPI wants writable C strings; these own them for one call.
std::vector<char> Writable(const std::string& text) {
    std::vector<char> out(text.begin(), text.end());
    out.push_back('\0');
    return out;
}

} // namespace

TSimpleMapiLayer PlatformSimpleMapiLayer() {
    return TSimpleMapiLayer{platform::SimpleMapiInstalled, platform::LoadSimpleMapiLibrary,
                            platform::FindMapiSendMail, platform::CallMapiSendMail,
                            platform::LastMailProgramReason};
}

std::string SimpleMapiResultText(std::uint32_t code) {
    switch (code) {
    case 0:
        return {};
    case 1:
        return "The user canceled one of the dialog boxes!";
    case 2:
        return "One or more unspecified errors occurred!";
    case 3:
        return "There was no default logon, and the user failed to log on successfully when the "
               "logon dialog box was displayed!";
    case 5:
        return "There was insufficient memory to proceed!";
    case 9:
        return "There were too many file attachments!";
    case 10:
        return "There were too many recipients!";
    case 11:
        return "The specified attachment was not found!";
    case 12:
        return "The specified attachment could not be open!";
    case 14:
        return "A recipient did not appear in the address list!";
    case 15:
        return "The type of a recipient was not MAPI_TO, MAPI_CC, or MAPI_BCC!";
    case 18:
        return "The text in the message was too large to sent!";
    case 21:
        return "A recipient matched more than one of the recipient descriptor structures and "
               "MAPI_DIALOG was not set!";
    default:
        return "Simple MAPI error " + std::to_string(code) + "!";
    }
}

TSystemMail::TSystemMail(TSimpleMapiLayer layer) : _layer(std::move(layer)) {}

void* TSystemMail::Entry() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_decided) {
        _decided = true;
        if (_layer.Installed())
            _library = _layer.Load();
    }
    if (_entry == nullptr && _library != nullptr)
        _entry = _layer.Find(_library);
    return _entry;
}

std::string TSystemMail::Send(const std::string& AttachmentPath, const std::string& Subject,
                              const std::string& BodyText, const std::string& RecipientName,
                              const std::string& RecipientAddress) {
    try {
        std::error_code ignored;
        if (!std::filesystem::exists(platform::FsPath(AttachmentPath), ignored))
            return "File \"" + AttachmentPath + "\" not found!";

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
        if (entry == nullptr)
            return SimpleMapiResultText(platform::MAPI_USER_ABORT);
        std::string text = SimpleMapiResultText(
            _layer.Call(entry, message, platform::MAPI_LOGON_UI | platform::MAPI_NEW_SESSION));
        if (!text.empty() && _layer.Reason) {
            const std::string reason = _layer.Reason();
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
    static TSystemMail systemMail;
    return systemMail.Send(AttachmentPath, Subject, BodyText, RecipientName, RecipientAddress);
}
