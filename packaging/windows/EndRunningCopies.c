/* The MSI's custom action that ends running copies of the installed program
 * before Windows Installer replaces or removes its files (an upgrade, a
 * removal). A copy is told that the session ends, as at log-off: it saves its
 * settings (the time of its last transmission among them) and ends without
 * asking. Only a copy that does not end within the wait is stopped.
 *
 * Plain C on kernel32, user32 and msi only: the action runs from the MSI's
 * Binary table, in a temporary folder where none of the compiler's runtime
 * DLLs stand beside it. */
#include <windows.h>

#include <tlhelp32.h>

#include <msi.h>
#include <msiquery.h>
#include <wchar.h>

#define MAX_COPIES 64

typedef struct {
    WCHAR program[MAX_PATH + 32]; /* INSTALLDIR\emailClient.exe */
    DWORD ids[MAX_COPIES];
    int count;
} Copies;

static void Say(MSIHANDLE install, const WCHAR* text) {
    MSIHANDLE record = MsiCreateRecord(1);
    if (!record)
        return;
    MsiRecordSetStringW(record, 0, text);
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
    MsiCloseHandle(record);
}

/* The processes whose image is INSTALLDIR\emailClient.exe. */
static void FindCopies(Copies* copies) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && copies->count < MAX_COPIES;
         more = Process32NextW(snapshot, &entry)) {
        if (CompareStringOrdinal(entry.szExeFile, -1, L"emailClient.exe", -1, TRUE) != CSTR_EQUAL)
            continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        WCHAR image[MAX_PATH + 32];
        DWORD size = MAX_PATH + 32;
        const BOOL named = QueryFullProcessImageNameW(process, 0, image, &size);
        CloseHandle(process);
        if (named && CompareStringOrdinal(image, -1, copies->program, -1, TRUE) == CSTR_EQUAL)
            copies->ids[copies->count++] = entry.th32ProcessID;
    }
    CloseHandle(snapshot);
}

/* Tells every top-level window of one process, hidden ones too, that the
 * session ends (the toolkit's windows hear it; its helper windows ignore it). */
typedef struct {
    DWORD id;
    UINT message;
    WPARAM wParam;
} SessionMessage;

static BOOL CALLBACK Tell(HWND window, LPARAM context) {
    const SessionMessage* message = (const SessionMessage*)context;
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    if (id == message->id) {
        DWORD_PTR answer = 0;
        SendMessageTimeoutW(window, message->message, message->wParam, ENDSESSION_LOGOFF,
                            SMTO_ABORTIFHUNG, 5000, &answer);
    }
    return TRUE;
}

__declspec(dllexport) UINT __stdcall EndRunningCopies(MSIHANDLE install) {
    Copies copies;
    ZeroMemory(&copies, sizeof copies);
    DWORD size = MAX_PATH;
    if (MsiGetPropertyW(install, L"INSTALLDIR", copies.program, &size) != ERROR_SUCCESS ||
        size == 0 || size >= MAX_PATH)
        return ERROR_SUCCESS; /* nothing to look for; the files-in-use check still runs */
    if (copies.program[size - 1] != L'\\')
        wcscat(copies.program, L"\\");
    wcscat(copies.program, L"emailClient.exe");

    WCHAR line[MAX_PATH + 96];
    swprintf(line, MAX_PATH + 96, L"Looking for running copies of %ls", copies.program);
    Say(install, line);
    FindCopies(&copies);
    for (int i = 0; i < copies.count; ++i) {
        HANDLE process =
            OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, copies.ids[i]);
        swprintf(line, MAX_PATH + 96, L"Ending the running emailClient (process %lu)",
                 (unsigned long)copies.ids[i]);
        Say(install, line);
        SessionMessage query = {copies.ids[i], WM_QUERYENDSESSION, 0};
        EnumWindows(Tell, (LPARAM)&query);
        SessionMessage end = {copies.ids[i], WM_ENDSESSION, TRUE};
        EnumWindows(Tell, (LPARAM)&end);
        if (!process)
            continue;
        if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) {
            swprintf(line, MAX_PATH + 96,
                     L"emailClient (process %lu) did not end by itself and was stopped",
                     (unsigned long)copies.ids[i]);
            Say(install, line);
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 5000);
        }
        CloseHandle(process);
    }
    return ERROR_SUCCESS;
}
