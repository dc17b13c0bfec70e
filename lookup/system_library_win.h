// Functions of system DLLs that are bound when an action first needs them: the DLL is loaded
// then instead of when the program starts, so a DLL that only some actions use does not delay
// the first window. A DLL is loaded by its full path in the system directory, never from
// anywhere else, and stays loaded until the program ends, as an imported one would.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

namespace qinglan {

// The address of `name` in the system DLL `library` (such as L"shell32.dll"), loading the DLL
// if it is not loaded yet; null if either cannot be had.
inline FARPROC system_procedure(const wchar_t* library, const char* name) {
    std::wstring path(MAX_PATH, L'\0');
    const UINT length = GetSystemDirectoryW(path.data(), static_cast<UINT>(path.size()));
    if (length == 0 || length >= path.size()) {
        return nullptr;
    }
    path.resize(length);
    path += L'\\';
    path += library;
    HMODULE module = LoadLibraryW(path.c_str());
    return module != nullptr ? GetProcAddress(module, name) : nullptr;
}

// One function of a system DLL, bound on its first use from whichever thread. `Function` is its
// pointer type, such as decltype(&ShellExecuteW). Objects are meant to be constant-initialised
// globals (constinit): binding uses the system's one-time initialisation rather than a guarded
// local static, which would pull the C++ runtime's thread library into the program.
template <typename Function>
class SystemFunction {
  public:
    constexpr SystemFunction(const wchar_t* library, const char* name)
        : library_(library), name_(name) {}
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
        function->function_ = reinterpret_cast<Function>(
            reinterpret_cast<void*>(system_procedure(function->library_, function->name_)));
        return TRUE;
    }

    const wchar_t* library_;
    const char* name_;
    mutable INIT_ONCE bound_ = INIT_ONCE_STATIC_INIT;
    mutable Function function_ = nullptr;
};

}  // namespace qinglan
