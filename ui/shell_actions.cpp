#include "ui/shell_actions.h"

#include <shellapi.h>

#include <cstring>
#include <string>

#include "lookup/code_page.h"
#include "lookup/system_library_win.h"
#include "ui/win_handles.h"

namespace qinglan {
namespace {

// The shell is needed only to open an address, so its DLL is loaded with the first one.
constinit const SystemFunction<decltype(&ShellExecuteW)> shell_execute{L"shell32.dll",
                                                                       "ShellExecuteW"};

// True when another program has the clipboard open. Asked by opening it with one of the tool's
// windows: Wine lets a program that opens it without a window in while another program holds it
// open without one, so only an open with a window finds every holder.
bool clipboard_is_held(HWND window) {
    const OpenClipboardSession probe(window);
    return !probe.is_open();
}

}  // namespace

bool is_web_address(const Text& address) {
    const Text lowered = lower_text(address);
    for (const char* scheme : {"http://", "https://", "ftp://"}) {
        if (lowered.bytes().starts_with(scheme)) {
            return true;
        }
    }
    return false;
}

bool may_hand_to_shell(const Text& address) {
    return address.bytes().empty() || is_web_address(address);
}

void open_in_shell(const Text& address) {
    if (!may_hand_to_shell(address)) {
        return;
    }
    if (!shell_execute) {
        return;
    }
    const std::wstring wide = to_wide(address);
    shell_execute(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void copy_text_to_clipboard(HWND window, const Text& text) {
    if (clipboard_is_held(window)) {
        return;
    }
    const OpenClipboardSession clipboard(nullptr);
    if (!clipboard.is_open()) {
        return;
    }
    EmptyClipboard();
    const std::string_view bytes = text.bytes();
    UniqueGlobalMemory block(GlobalAlloc(GMEM_MOVEABLE, bytes.size() + 1));
    if (!block) {
        return;
    }
    {
        const GlobalLock lock(block.get());
        if (lock.data() == nullptr) {
            return;
        }
        auto* destination = static_cast<char*>(lock.data());
        std::memcpy(destination, bytes.data(), bytes.size());
        destination[bytes.size()] = '\0';
    }
    if (SetClipboardData(CF_TEXT, block.get()) != nullptr) {
        block.release();  // the clipboard owns it now
    }
}

}  // namespace qinglan
