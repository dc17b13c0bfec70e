// Functions of system DLLs that are bound when an action first needs them: the DLL is loaded
// then instead of when the program starts, so a DLL that only some actions use does not delay
// the first window; and DLLs that are not among the system's known DLLs are loaded only after
// the search for DLLs has been limited to the system directory. A DLL is loaded from the system
// directory (or, for COMCTL32 version 6, the system's side-by-side store), never from anywhere
// else, and stays loaded until the program ends, as an imported one would.
#pragma once

#include <windows.h>

#include <utility>

namespace qinglan {

// Where a DLL of the system is loaded from.
enum class LibrarySource {
    // Its full path in the system directory.
    system_directory,
    // Its name alone, for a DLL whose version the program's manifest chooses and the system
    // keeps outside the system directory (COMCTL32 version 6): the name is redirected there
    // before any directory is searched, and no directory but the system's is searched.
    side_by_side,
};

// The address of `name` in the system DLL `library` (such as L"shell32.dll"), loading the DLL
// if it is not loaded yet; null if either cannot be had.
FARPROC system_procedure(const wchar_t* library, const char* name,
                         LibrarySource source = LibrarySource::system_directory);

// Limits the places where Windows looks for a DLL that is loaded by name, by the program or by
// a system component on its behalf, to the system directory: a program that is run from the
// Downloads folder would otherwise load a DLL of that name that someone placed beside it or in
// the current directory. Call it before anything else; DLLs loaded by their full path are not
// affected. SetDefaultDllDirectories is looked up at run time because Windows 7 without its
// update KB2533623 lacks it; there only the current directory is taken out of the search.
// Returns true if the search is limited to the system directory.
bool restrict_dll_search_to_system_directory();

// One function of a system DLL, bound on its first use from whichever thread. `Function` is its
// pointer type, such as decltype(&ShellExecuteW). Objects are meant to be constant-initialised
// globals (constinit): binding uses the system's one-time initialisation rather than a guarded
// local static, which would pull the C++ runtime's thread library into the program.
template <typename Function>
class SystemFunction {
  public:
    constexpr SystemFunction(const wchar_t* library, const char* name,
                             LibrarySource source = LibrarySource::system_directory)
        : library_(library), name_(name), source_(source) {}
    SystemFunction(const SystemFunction&) = delete;
    SystemFunction& operator=(const SystemFunction&) = delete;

    // The function, or null if it cannot be had.
    Function get() const {
        InitOnceExecuteOnce(&bound_, &SystemFunction::bind, const_cast<SystemFunction*>(this),
                            nullptr);
        return function_;
    }
    explicit operator bool() const { return get() != nullptr; }

    // Calls the function; only once it is known to be there.
    template <typename... Arguments>
    auto operator()(Arguments&&... arguments) const {
        return get()(std::forward<Arguments>(arguments)...);
    }

  private:
    static BOOL CALLBACK bind(PINIT_ONCE, PVOID self, PVOID*) {
        auto* function = static_cast<SystemFunction*>(self);
        function->function_ = reinterpret_cast<Function>(reinterpret_cast<void*>(
            system_procedure(function->library_, function->name_, function->source_)));
        return TRUE;
    }

    const wchar_t* library_;
    const char* name_;
    LibrarySource source_;
    mutable INIT_ONCE bound_ = INIT_ONCE_STATIC_INIT;
    mutable Function function_ = nullptr;
};

}  // namespace qinglan
