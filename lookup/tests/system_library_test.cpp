// Functions of system DLLs bound on first use: found where the system has them, null (and so
// skipped by their callers) where it does not, and never taken from outside the system directory.
#include "lookup/system_library_win.h"

#include <gtest/gtest.h>

namespace qinglan {
namespace {

constinit const SystemFunction<decltype(&GetTickCount)> tick_count{L"kernel32.dll", "GetTickCount"};
constinit const SystemFunction<decltype(&GetTickCount)> missing_function{L"kernel32.dll",
                                                                         "NoSuchFunction"};
constinit const SystemFunction<decltype(&GetTickCount)> missing_library{L"no_such_library.dll",
                                                                        "GetTickCount"};

TEST(SystemFunction, BindsWhatTheSystemHasAndNothingElse) {
    ASSERT_TRUE(tick_count);
    EXPECT_EQ(tick_count.get(),
              reinterpret_cast<decltype(&GetTickCount)>(reinterpret_cast<void*>(
                  GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount"))));
    EXPECT_GT(tick_count(), 0u);

    EXPECT_FALSE(missing_function);
    EXPECT_EQ(missing_function.get(), nullptr);
    EXPECT_FALSE(missing_library);
}

TEST(SystemFunction, LoadsTheLibraryOnlyFromTheSystemDirectory) {
    // The build puts a DLL beside this program, where a plain search for its name finds it; a
    // DLL that is not in the system directory must never be bound.
    constexpr const wchar_t* kBeside = L"beside_program_library.dll";
    constexpr const char* kFunction = "beside_program_function";
    HMODULE found_by_search = LoadLibraryW(kBeside);
    ASSERT_NE(found_by_search, nullptr);
    ASSERT_NE(GetProcAddress(found_by_search, kFunction), nullptr);
    EXPECT_EQ(system_procedure(kBeside, kFunction), nullptr);
    FreeLibrary(found_by_search);

    // What a system DLL gives comes from the system directory.
    const FARPROC bound = system_procedure(L"shell32.dll", "ShellExecuteW");
    ASSERT_NE(bound, nullptr);
    HMODULE owner = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(bound), &owner));
    wchar_t loaded[MAX_PATH] = {};
    wchar_t system[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(owner, loaded, MAX_PATH), 0u);
    const UINT system_length = GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(system_length, 0u);
    EXPECT_EQ(_wcsnicmp(loaded, system, system_length), 0);
}

}  // namespace
}  // namespace qinglan
