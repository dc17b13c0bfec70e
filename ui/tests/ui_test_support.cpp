/*
 * Test helpers for driving real windows on this thread. They defer an action through a thread
 * timer so it runs inside whatever message loop is running, including a modal one. They pump
 * messages and press keys through handle_window_keys, read and write CF_TEXT on the clipboard,
 * poll the log file named by QINGLAN_BROWSER_LOG, and measure window rectangles, text and fonts.
 * The only shared state is the single pending-action slot.
 */
#include "ui/tests/ui_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "lookup/code_page.h"
#include "ui/message_loop.h"
#include "ui/win_handles.h"
#include "ui/window_base.h"

namespace qinglan::testing {
namespace {

// One slot per process: a second run_from_message_loop before the first timer fires replaces the
// action, so the earlier timer runs the newer action and the later timer finds the slot empty.
std::function<void()>& pending_action() {
    static std::function<void()> action;
    return action;
}

void CALLBACK run_pending_action(HWND, UINT, UINT_PTR timer, DWORD) {
    // A timer without a window repeats until killed, so it is killed first to fire once.
    KillTimer(nullptr, timer);
    // The slot is emptied before the call, so the action can schedule another one and never runs
    // twice.
    auto action = std::exchange(pending_action(), nullptr);
    if (action) {
        action();
    }
}

}  // namespace

void run_from_message_loop(std::function<void()> action, std::chrono::milliseconds delay) {
    pending_action() = std::move(action);
    // A thread timer fires only when a loop on this thread dispatches WM_TIMER.
    SetTimer(nullptr, 0, static_cast<UINT>(delay.count()), &run_pending_action);
}

void forget_pending_action() {
    pending_action() = nullptr;
}

void pump_messages() {
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // A quit message is removed and dropped rather than dispatched, and the pump keeps
        // draining.
        if (message.message == WM_QUIT) {
            continue;
        }
        if (!handle_window_keys(message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

void press_key(HWND target, WPARAM key, std::initializer_list<int> modifiers) {
    // The saved state is put back afterwards so that the modifiers do not stay held for later
    // keys.
    BYTE state[256] = {};
    GetKeyboardState(state);
    BYTE pressed[256];
    std::copy(std::begin(state), std::end(state), pressed);
    for (const int modifier : modifiers) {
        // The high bit marks a key as down for GetKeyState.
        pressed[modifier] = 0x80;
    }
    SetKeyboardState(pressed);
    // An lParam of 1 is a repeat count of one.
    MSG message{target, WM_KEYDOWN, key, 1, static_cast<DWORD>(GetMessageTime()), {}};
    if (!handle_window_keys(message)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    SetKeyboardState(state);
}

std::optional<std::string> clipboard_text() {
    const OpenClipboardSession clipboard(nullptr);
    if (!clipboard.is_open() || !IsClipboardFormatAvailable(CF_TEXT)) {
        return std::nullopt;
    }
    HANDLE data = GetClipboardData(CF_TEXT);
    if (data == nullptr) {
        return std::nullopt;
    }
    const GlobalLock lock(data);
    const auto* bytes = static_cast<const char*>(lock.data());
    return bytes != nullptr ? std::optional<std::string>(bytes) : std::nullopt;
}

void put_on_clipboard(const std::string& bytes) {
    const OpenClipboardSession clipboard(nullptr);
    EmptyClipboard();
    // One extra byte holds the terminating zero.
    UniqueGlobalMemory block(GlobalAlloc(GMEM_MOVEABLE, bytes.size() + 1));
    {
        const GlobalLock lock(block.get());
        std::copy(bytes.begin(), bytes.end(), static_cast<char*>(lock.data()));
        static_cast<char*>(lock.data())[bytes.size()] = '\0';
    }
    // Once SetClipboardData succeeds the system owns the block; on failure the owner frees it.
    if (SetClipboardData(CF_TEXT, block.get()) != nullptr) {
        block.release();
    }
}

std::string browser_calls() {
    const char* log = std::getenv("QINGLAN_BROWSER_LOG");
    // The result is empty when the variable is unset.
    if (log == nullptr) {
        return {};
    }
    std::ifstream file(log, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string wait_for_browser_calls(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string calls = browser_calls();
    // The result is polled every 100 ms; at the deadline the text is returned even with fewer than
    // `count` lines.
    while (static_cast<std::size_t>(std::count(calls.begin(), calls.end(), '\n')) < count &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        calls = browser_calls();
    }
    return calls;
}

RECT outer_rect(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

RECT rect_in_parent(HWND child) {
    RECT rect = outer_rect(child);
    // The rectangle's two corners are mapped from screen to parent client coordinates.
    MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

bool text_fits(HWND control, SIZE* needed) {
    const std::wstring text = to_wide(window_text(control));
    RECT area{};
    GetClientRect(control, &area);
    const auto style = static_cast<DWORD>(GetWindowLongW(control, GWL_STYLE));
    wchar_t window_class[32] = {};
    GetClassNameW(control, window_class, 32);
    // The flags with which a static control of that style draws its text.
    const bool wraps = std::wstring(window_class) == L"Static" && (style & SS_TYPEMASK) == SS_LEFT;
    const UINT format =
        DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS | (wraps ? DT_WORDBREAK : DT_SINGLELINE);
    // Measurement starts at the client width and zero height, and DT_CALCRECT grows it. For
    // example, single-line text 150 px wide in a 100 px area yields false.
    RECT taken = {0, 0, area.right - area.left, 0};
    HDC dc = GetDC(control);
    const HGDIOBJ previous =
        SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &taken, format);
    SelectObject(dc, previous);
    ReleaseDC(control, dc);
    if (needed != nullptr) {
        *needed = {taken.right - taken.left, taken.bottom - taken.top};
    }
    return taken.right - taken.left <= area.right - area.left &&
           taken.bottom - taken.top <= area.bottom - area.top;
}

void change_window_dpi(HWND window, int dpi, const RECT& suggested) {
    RECT rect = suggested;
    // A copy is sent because the handler receives a pointer to the rectangle.
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&rect));
}

int font_height(HWND control) {
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)), sizeof(font),
               &font);
    // By LOGFONT rules a negative value is a character height.
    return font.lfHeight;
}

}  // namespace qinglan::testing
