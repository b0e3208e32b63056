/*
 * Sends a mail through the MAPISendMail function of MAPI32.DLL. The registry tells whether Simple
 * MAPI is installed; the library handle from loading goes into the lookup, and the entry found
 * there goes into the call. That call works on converted copies of the message, its recipients and
 * its files, so the caller's records keep their own pointers.
 */
#include "platform/SimpleMapi.h"

#include <string>
#include <vector>
#include <windows.h>

namespace platform {

namespace {

// MAPISendMail as MAPI32.DLL exports it (FAR PASCAL).
using SendMailEntry = ULONG(WINAPI*)(ULONG_PTR session, ULONG_PTR uiParam, void* message,
                                     ULONG flags, ULONG reserved);

// MAPI32.DLL takes texts in the ANSI code page; ours are UTF-8.
std::string Ansi(const char* utf8) {
    if (utf8 == nullptr || *utf8 == '\0')
        return {};
    // Length -1 makes both conversions include the terminating null in their counts.
    const int wideLength = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), wideLength);
    const int length =
        WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, out.data(), length, nullptr, nullptr);
    // Drops the terminator that the conversion wrote into the string, so that an empty result is
    // seen as empty.
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// Turns an empty text into a null pointer. The result points into the string, which must stay
// alive and unmoved while it is used.
char* Field(std::string& text) {
    return text.empty() ? nullptr : text.data();
}

} // namespace

// Windows NT 3.51 and older, which kept the switch in WIN.INI, are no target.
bool SimpleMapiInstalled() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows Messaging Subsystem", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    char buffer[9] = {};
    // In: the buffer's capacity in bytes. Out: the size of the stored value.
    DWORD size = sizeof buffer;
    const LSTATUS status =
        RegQueryValueExA(key, "MAPI", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    // The status is tested first because a value too long for the buffer fails with a size larger
    // than the buffer.
    return status == ERROR_SUCCESS &&
           MapiRegistryValueMeansInstalled(std::string_view(buffer, size));
}

std::string SimpleMapiLocation() {
    return "MAPI32.DLL with MAPISendMail, registered by the value \"MAPI\" = \"1\" under "
           "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows Messaging Subsystem";
}

void* LoadSimpleMapiLibrary() {
    return LoadLibraryA("MAPI32.DLL");
}

void* FindMapiSendMail(void* library) {
    // A failed load can be passed straight on: null in gives null out, which the sending function
    // answers with MAPI_USER_ABORT.
    if (library == nullptr)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), "MAPISendMail"));
}

std::uint32_t CallMapiSendMail(void* entry, MapiMessage& message, std::uint32_t flags,
                               const MailComposer& /*compose*/,
                               const std::function<bool()>& /*endRequested*/) {
    if (entry == nullptr)
        return MAPI_USER_ABORT;
    // Converted copies of every text; the records point into them for the call.
    std::string subject = Ansi(message.lpszSubject);
    std::string note = Ansi(message.lpszNoteText);
    std::vector<std::string> texts;
    // Reserves two texts per record, so 3 recipients and 2 files need 10. The records keep
    // pointers into these strings, and a reallocation would move short ones, whose characters lie
    // inside the string object, leaving the pointers dangling.
    texts.reserve(static_cast<std::size_t>(message.nRecipCount) * 2 + message.nFileCount * 2);
    std::vector<MapiRecipDesc> recipients(message.lpRecips, message.lpRecips + message.nRecipCount);
    for (MapiRecipDesc& r : recipients) {
        r.lpszName = Field(texts.emplace_back(Ansi(r.lpszName)));
        r.lpszAddress = Field(texts.emplace_back(Ansi(r.lpszAddress)));
    }
    std::vector<MapiFileDesc> files(message.lpFiles, message.lpFiles + message.nFileCount);
    for (MapiFileDesc& f : files) {
        f.lpszPathName = Field(texts.emplace_back(Ansi(f.lpszPathName)));
        f.lpszFileName = Field(texts.emplace_back(Ansi(f.lpszFileName)));
    }
    // Copies the fields not replaced below, such as the counts, which still match the converted
    // arrays.
    MapiMessage copy = message;
    copy.lpszSubject = Field(subject);
    copy.lpszNoteText = Field(note);
    copy.lpRecips = recipients.empty() ? nullptr : recipients.data();
    copy.lpFiles = files.empty() ? nullptr : files.data();
    const auto send = reinterpret_cast<SendMailEntry>(entry);
    // Session 0 and window 0 pass neither an existing MAPI session nor a parent window. The
    // converted texts live until this returns.
    return send(0, 0, &copy, flags, 0);
}

std::string LastMailProgramReason() {
    return {};
}

} // namespace platform
