#include "platform/DataFolder.h"

#include "platform/Paths.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <string>

namespace platform {

namespace {

std::string WithDelimiter(std::string folder) {
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/')
        folder += '\\';
    return folder;
}

std::wstring EnvironmentValue(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0)
        return {};
    std::wstring value(size, L'\0');
    const DWORD n = GetEnvironmentVariableW(name, value.data(), size);
    if (n == 0 || n >= size)
        return {};
    value.resize(n);
    return value;
}

} // namespace

std::string UserDataFolder() {
    // The shell's own answer first; the variable is what a service account
    // without a loaded profile may still have.
    std::wstring base;
    PWSTR known = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known)) &&
        known)
        base = known;
    CoTaskMemFree(known);
    if (base.empty())
        base = EnvironmentValue(L"LOCALAPPDATA");
    if (base.empty())
        return {};
    return WithDelimiter(Utf8(std::filesystem::path(base))) + "emailClient\\";
}

bool ProgramFolderWritable(const std::string& folder) {
    // Program Files grants users no write access, but an elevated process has
    // it, and so may an installer's ACL: only creating a file tells. The file
    // goes away when its handle closes, also if the process dies first.
    const std::wstring probe = FsPath(WithDelimiter(folder)).wstring() + L".emailClient-probe-" +
                               std::to_wstring(GetCurrentProcessId()) + L"-" +
                               std::to_wstring(GetTickCount64());
    const HANDLE h = CreateFileW(
        probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

} // namespace platform
