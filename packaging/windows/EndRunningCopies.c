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

#include <msi.h>
#include <msiquery.h>
#include <wchar.h>

#define MAX_COPIES 64

typedef struct {
    WCHAR program[MAX_PATH + 32]; /* INSTALLDIR\emailClient.exe */
    DWORD ids[MAX_COPIES];        /* one window per process */
    HWND windows[MAX_COPIES];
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

/* Whether the window belongs to the installed program: its process's image is
 * INSTALLDIR\emailClient.exe, and it is one of the toolkit's top-level windows
 * (class QtNNNQWindowIcon), which hear the session messages. */
static BOOL CALLBACK Collect(HWND window, LPARAM context) {
    Copies* copies = (Copies*)context;
    WCHAR name[128];
    const int length = GetClassNameW(window, name, 128);
    static const WCHAR suffix[] = L"QWindowIcon";
    const int suffixLength = (int)(sizeof suffix / sizeof suffix[0]) - 1;
    if (length < suffixLength || wcsncmp(name, L"Qt", 2) != 0 ||
        wcscmp(name + length - suffixLength, suffix) != 0)
        return TRUE;
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    for (int i = 0; i < copies->count; ++i)
        if (copies->ids[i] == id)
            return TRUE;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (!process)
        return TRUE;
    WCHAR image[MAX_PATH + 32];
    DWORD size = MAX_PATH + 32;
    const BOOL named = QueryFullProcessImageNameW(process, 0, image, &size);
    CloseHandle(process);
    if (named && CompareStringOrdinal(image, -1, copies->program, -1, TRUE) == CSTR_EQUAL &&
        copies->count < MAX_COPIES) {
        copies->ids[copies->count] = id;
        copies->windows[copies->count] = window;
        ++copies->count;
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
    EnumWindows(Collect, (LPARAM)&copies);
    for (int i = 0; i < copies.count; ++i) {
        HANDLE process =
            OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, copies.ids[i]);
        swprintf(line, MAX_PATH + 96, L"Ending the running emailClient (process %lu)",
                 (unsigned long)copies.ids[i]);
        Say(install, line);
        DWORD_PTR answer = 0;
        SendMessageTimeoutW(copies.windows[i], WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF,
                            SMTO_ABORTIFHUNG, 5000, &answer);
        SendMessageTimeoutW(copies.windows[i], WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF,
                            SMTO_ABORTIFHUNG, 5000, &answer);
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
