// Start-up and exit of the tool: the DLL search limited to the system directory before anything
// loads a DLL by name, COM for the page fetch and the invisible owner window, then the main
// window (which loads the common controls), then the message loop until the main window has been
// closed.
#include <windows.h>

#include <objbase.h>

#include "lookup/system_library_win.h"
#include "ui/main_window.h"
#include "ui/message_loop.h"
#include "ui/owner_window.h"

namespace {

// COM on this thread for as long as the program runs.
class ComApartment {
  public:
    ComApartment() : initialised_(SUCCEEDED(CoInitialize(nullptr))) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (initialised_) {
            CoUninitialize();
        }
    }

  private:
    bool initialised_;
};

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    qinglan::restrict_dll_search_to_system_directory();
    const ComApartment com;
    const qinglan::InvisibleOwnerWindow owner;
    qinglan::MainWindow main_window;
    if (!main_window.create()) {
        return 1;
    }
    return qinglan::run_message_loop();
}
