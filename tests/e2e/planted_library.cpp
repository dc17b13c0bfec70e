// Stands in for a DLL that someone placed beside a downloaded program under the name of one that
// a system component loads by name. When it is loaded it leaves a file beside itself, named
// after it with ".loaded" appended, which the test looks for.
#include <windows.h>

#include <string>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) {
        return TRUE;
    }
    std::wstring mark(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(self, mark.data(), static_cast<DWORD>(mark.size()));
    if (length == 0 || length >= mark.size()) {
        return TRUE;
    }
    mark.resize(length);
    mark += L".loaded";
    HANDLE file = CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    return TRUE;
}
