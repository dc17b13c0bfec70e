// The functions of the common controls (COMCTL32 version 6, which the manifest asks for) that the
// program calls. The DLL is not imported: it is not one of the system's known DLLs, so Windows
// would look for it, and for the DLLs it loads in turn, beside the program before the program
// could limit that search. It is loaded with its first function, which start-up calls right
// after limiting the search to the system directory.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include "lookup/system_library_win.h"

namespace qinglan {

inline constexpr const wchar_t* kCommonControlsLibrary = L"comctl32.dll";

inline constinit const SystemFunction<decltype(&InitCommonControlsEx)> init_common_controls{
    kCommonControlsLibrary, "InitCommonControlsEx", LibrarySource::side_by_side};
inline constinit const SystemFunction<decltype(&SetWindowSubclass)> set_window_subclass{
    kCommonControlsLibrary, "SetWindowSubclass", LibrarySource::side_by_side};
// Called only from a subclass procedure, which exists only once set_window_subclass was bound:
// from the same DLL, so these are bound as well.
inline constinit const SystemFunction<decltype(&RemoveWindowSubclass)> remove_window_subclass{
    kCommonControlsLibrary, "RemoveWindowSubclass", LibrarySource::side_by_side};
inline constinit const SystemFunction<decltype(&DefSubclassProc)> default_subclass_procedure{
    kCommonControlsLibrary, "DefSubclassProc", LibrarySource::side_by_side};

// Loads the common controls and registers the classes of the controls that the windows use;
// false if the DLL cannot be had.
inline bool initialise_common_controls() {
    if (!init_common_controls) {
        return false;
    }
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES;
    return init_common_controls(&controls) != FALSE;
}

}  // namespace qinglan
