// A DLL that the tests place beside their program and nowhere else: a system function must never
// be bound from it, although a plain search for its name finds it there.
#include <windows.h>

extern "C" __declspec(dllexport) int beside_program_function() {
    return 1;
}
