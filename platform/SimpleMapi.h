#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The few Simple MAPI pieces the system mail transport needs. The records have
// the layout Simple MAPI publishes, so on Windows they go to MAPI32.DLL as they
// are. Elsewhere the "library" is the system's sendmail interface.

namespace platform {

struct MapiRecipDesc {
    std::uint32_t ulReserved = 0;
    std::uint32_t ulRecipClass = 0;
    char* lpszName = nullptr;
    char* lpszAddress = nullptr;
    std::uint32_t ulEIDSize = 0;
    void* lpEntryID = nullptr;
};

struct MapiFileDesc {
    std::uint32_t ulReserved = 0;
    std::uint32_t flFlags = 0;
    std::uint32_t nPosition = 0;
    char* lpszPathName = nullptr;
    char* lpszFileName = nullptr;
    void* lpFileType = nullptr;
};

struct MapiMessage {
    std::uint32_t ulReserved = 0;
    char* lpszSubject = nullptr;
    char* lpszNoteText = nullptr;
    char* lpszMessageType = nullptr;
    char* lpszDateReceived = nullptr;
    char* lpszConversationID = nullptr;
    std::uint32_t flFlags = 0;
    MapiRecipDesc* lpOriginator = nullptr;
    std::uint32_t nRecipCount = 0;
    MapiRecipDesc* lpRecips = nullptr;
    std::uint32_t nFileCount = 0;
    MapiFileDesc* lpFiles = nullptr;
};

constexpr std::uint32_t MAPI_TO = 1;
constexpr std::uint32_t MAPI_LOGON_UI = 0x1;
constexpr std::uint32_t MAPI_NEW_SESSION = 0x2;

constexpr std::uint32_t SUCCESS_SUCCESS = 0;
constexpr std::uint32_t MAPI_USER_ABORT = 1;
constexpr std::uint32_t MAPI_E_FAILURE = 2;
constexpr std::uint32_t MAPI_E_LOGIN_FAILURE = 3;
constexpr std::uint32_t MAPI_E_INSUFFICIENT_MEMORY = 5;
constexpr std::uint32_t MAPI_E_TOO_MANY_FILES = 9;
constexpr std::uint32_t MAPI_E_TOO_MANY_RECIPIENTS = 10;
constexpr std::uint32_t MAPI_E_ATTACHMENT_NOT_FOUND = 11;
constexpr std::uint32_t MAPI_E_ATTACHMENT_OPEN_FAILURE = 12;
constexpr std::uint32_t MAPI_E_UNKNOWN_RECIPIENT = 14;
constexpr std::uint32_t MAPI_E_BAD_RECIPTYPE = 15;
constexpr std::uint32_t MAPI_E_TEXT_TOO_LARGE = 18;
constexpr std::uint32_t MAPI_E_AMBIGUOUS_RECIPIENT = 21;

// Whether the system offers Simple MAPI. Windows: the value "MAPI" under
// HKLM\SOFTWARE\Microsoft\Windows Messaging Subsystem reads exactly "1".
// Elsewhere: an executable sendmail program exists (EMAILCLIENT_SENDMAIL names
// it when set, otherwise /usr/sbin/sendmail).
bool SimpleMapiInstalled();

// The registry rule: the text must be exactly "1" ("01", "1 " or "0" do not
// count). value is what the 9-byte buffer received, up to its terminating NUL.
inline bool MapiRegistryValueMeansInstalled(std::string_view value) {
    return value.size() >= 1 && value[0] == '1' && (value.size() == 1 || value[1] == '\0');
}

// Where the mail program was looked for, for the user who has to install or
// name one: the sendmail program's path (and what named it), or the library
// and its registry value on Windows.
std::string SimpleMapiLocation();

// Loads the library; it stays loaded for the life of the process. Null when it
// cannot be loaded.
void* LoadSimpleMapiLibrary();

// The library's "MAPISendMail" entry, or null.
void* FindMapiSendMail(void* library);

// The mail as the mail program reads it, one piece at a time, so that its
// size does not matter. Next puts the next piece into piece and returns true;
// false at the end (error empty) or on a failure (the reason in error).
class MailBytes {
public:
    virtual ~MailBytes() = default;
    virtual bool Next(std::string& piece, std::string& error) = 0;
};

// Builds the mail for a message: SUCCESS_SUCCESS with mail set, or the code
// that says why this message cannot be sent. The platform layer never builds
// mails itself; where the system's mail program wants the whole mail (the
// sendmail interface), the caller's composer makes it. Simple MAPI composes
// the mail itself and never calls it.
using MailComposer =
    std::function<std::uint32_t(const MapiMessage& message, std::unique_ptr<MailBytes>& mail)>;

// Calls the entry: session 0, no parent window, the given flags. endRequested,
// when given, is asked while the mail program runs: true ends it, with every
// process it started, and the call fails (the work is no longer wanted). Simple
// MAPI runs inside this process and cannot be ended so: Windows never asks.
std::uint32_t CallMapiSendMail(void* entry, MapiMessage& message, std::uint32_t flags,
                               const MailComposer& compose,
                               const std::function<bool()>& endRequested = {});

// Why the last failed CallMapiSendMail of this thread failed, in the mail
// program's own words (its last line on standard error, or that it hung and
// was ended); empty when there is none. Simple MAPI itself gives no reason, so
// on Windows it is always empty.
std::string LastMailProgramReason();

} // namespace platform
