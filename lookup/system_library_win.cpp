/*
 * Loads a system DLL either by a full path built from the system directory or, for side-by-side
 * libraries, by name with the search held to System32, then looks up one exported function in it.
 * The other function narrows the process-wide DLL search that the name-only load and its fallback
 * rely on.
 */
#include "lookup/system_library_win.h"

#include <string>

namespace qinglan {
namespace {

HMODULE load_system_library(const wchar_t* library, LibrarySource source) {
    if (source == LibrarySource::side_by_side) {
        HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        // Systems without the search flags refuse them; there the search has already been
        // limited as far as they allow (restrict_dll_search_to_system_directory).
        return module != nullptr || GetLastError() != ERROR_INVALID_PARAMETER
                   ? module
                   : LoadLibraryW(library);
    }
    std::wstring path(MAX_PATH, L'\0');
    const UINT length = GetSystemDirectoryW(path.data(), static_cast<UINT>(path.size()));
    // Zero means failure, and a result at or above the buffer size is the size needed, so a system
    // path longer than MAX_PATH gives null rather than a cut-off path.
    if (length == 0 || length >= path.size()) {
        return nullptr;
    }
    path.resize(length);
    path += L'\\';
    path += library;
    return LoadLibraryW(path.c_str());
}

}  // namespace

FARPROC system_procedure(const wchar_t* library, const char* name, LibrarySource source) {
    HMODULE module = load_system_library(library, source);
    return module != nullptr ? GetProcAddress(module, name) : nullptr;
}

bool restrict_dll_search_to_system_directory() {
    // An empty string takes the current directory out of the DLL search order.
    SetDllDirectoryW(L"");
    using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto set_default_directories = reinterpret_cast<SetDefaultDllDirectoriesFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
    return set_default_directories != nullptr &&
           set_default_directories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
}

}  // namespace qinglan
