/*
 * Looks up a 32-bit client ID under a key of the local machine's registry and keeps three outcomes
 * apart: a missing key gives nullopt, a sound DWORD gives the number, and a key without one, or
 * one that cannot be read, throws.
 */
#include "platform/TeamViewer.h"
#include "platform/Paths.h"

#include <stdexcept>
#include <system_error>
#include <windows.h>

namespace platform {

namespace {

// Closes the key on every way out, the throws included. Copying is barred because two owners would
// close the same key twice.
class KeyHandle {
public:
    KeyHandle() = default;
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    ~KeyHandle() {
        if (Key != nullptr)
            RegCloseKey(Key);
    }
    HKEY Key = nullptr;
};

} // namespace

std::string DefaultTeamViewerSource() {
    return "SOFTWARE\\TeamViewer";
}

std::optional<std::uint32_t> ReadTeamViewerClientID(const std::string& source) {
    KeyHandle key;
    // TeamViewer writes its key as a 32-bit program: on 64-bit Windows it
    // lives in the 32-bit branch, whichever build of this program reads it.
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, FsPath(source).wstring().c_str(), 0,
                                   KEY_READ | KEY_WOW64_32KEY, &key.Key);
    if (status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND)
        return std::nullopt;
    if (status != ERROR_SUCCESS)
        throw std::system_error(static_cast<int>(status), std::system_category(), source);

    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    status = RegQueryValueExW(key.Key, L"ClientID", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                              &size);
    if (status == ERROR_FILE_NOT_FOUND)
        throw std::runtime_error(source + ": the value 'ClientID' is missing");
    // The buffer holds 4 bytes, so a longer value reports ERROR_MORE_DATA. The type is checked as
    // well as the size: the string "7" with its terminator also takes 4 bytes.
    if (status == ERROR_MORE_DATA ||
        (status == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof value)))
        throw std::runtime_error(source + ": the value 'ClientID' is no 32-bit number");
    if (status != ERROR_SUCCESS)
        throw std::system_error(static_cast<int>(status), std::system_category(), source);
    return static_cast<std::uint32_t>(value);
}

} // namespace platform
