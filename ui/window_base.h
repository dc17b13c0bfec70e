// The common frame of the tool's windows: one C++ object per window, kept with its HWND, and
// one handle_message of the derived class that sees every message; and the window's DPI, with
// the font for it, to which the derived class scales its content in place_content.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

#include "lookup/code_page.h"
#include "lookup/text.h"
#include "ui/dpi_scale.h"
#include "ui/win_handles.h"

namespace qinglan {

// The outer rectangle of a window of this size centred on the primary screen: each edge by
// integer division, truncating toward zero, and not clamped, so on a screen smaller than the
// window it starts partly off the screen.
inline RECT centred_on_primary_screen(int width, int height) {
    const int left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    const int top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    return {left, top, left + width, top + height};
}

// A window's whole text, in code page 936.
inline Text window_text(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    const int copied = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
    return from_wide(text);
}

template <typename Derived>
class WindowBase {
  public:
    HWND handle() const { return window_.get(); }

  protected:
    WindowBase() = default;
    // A window that outlives its object's derived part (a quit message while it is open, a
    // failed start) is destroyed here, after that part is gone: it is first detached, so the
    // messages of its destruction go to the default handling instead of the destroyed object.
    ~WindowBase() {
        if (window_) {
            SetWindowLongPtrW(window_.get(), GWLP_USERDATA, 0);
            window_.reset();
        }
    }
    WindowBase(const WindowBase&) = delete;
    WindowBase& operator=(const WindowBase&) = delete;

    // Registers the class on first use; the object is handed to WM_NCCREATE through the create
    // parameters and kept in the window's user data from then on.
    static ATOM register_class(const wchar_t* name, HICON large_icon, HICON small_icon) {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        if (GetClassInfoExW(GetModuleHandleW(nullptr), name, &window_class)) {
            return 1;
        }
        window_class.lpfnWndProc = &WindowBase::procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.hIcon = large_icon;
        window_class.hIconSm = small_icon;
        window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        window_class.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
        window_class.lpszClassName = name;
        return RegisterClassExW(&window_class);
    }

    // Creates the window, not yet visible, centred on the primary screen with `base_outer`, its
    // outer size at 96 DPI, scaled to the DPI of the monitor it is on, and gives it the font for
    // that DPI. False if it could not be created.
    bool create_window(DWORD extended_style, const wchar_t* class_name, const wchar_t* caption,
                       DWORD style, SIZE base_outer, HWND owner) {
        const RECT outer = centred_on_primary_screen(base_outer.cx, base_outer.cy);
        if (CreateWindowExW(extended_style, class_name, caption, style, outer.left, outer.top,
                            outer.right - outer.left, outer.bottom - outer.top, owner, nullptr,
                            GetModuleHandleW(nullptr), static_cast<Derived*>(this)) == nullptr) {
            return false;
        }
        scale_ = DpiScale(window_dpi(handle()));
        font_ = GuiFont(scale_.dpi());
        size_to(centred_on_primary_screen(scale_(base_outer.cx), scale_(base_outer.cy)));
        SendMessageW(handle(), WM_SETFONT, reinterpret_cast<WPARAM>(font()), FALSE);
        return true;
    }

    // WM_DPICHANGED: the window has moved to a monitor of another scale (or the scale changed).
    // It takes the place that the system suggests, with its outer size at the new DPI, and the
    // derived class scales its content again.
    void change_dpi(WPARAM dpis, const RECT& suggested, SIZE base_outer) {
        scale_ = DpiScale(HIWORD(dpis));  // the DPI on the y axis; both are always the same
        const GuiFont previous = std::exchange(font_, GuiFont(scale_.dpi()));
        size_to({suggested.left, suggested.top, suggested.left + scale_(base_outer.cx),
                 suggested.top + scale_(base_outer.cy)});
        SendMessageW(handle(), WM_SETFONT, reinterpret_cast<WPARAM>(font()), FALSE);
        static_cast<Derived*>(this)->place_content();
    }  // the previous font goes only now that no control uses it any more

    const DpiScale& scale() const { return scale_; }
    HFONT font() const { return font_.get(); }

    LRESULT default_handling(UINT message, WPARAM wparam, LPARAM lparam) {
        return DefWindowProcW(window_.get(), message, wparam, lparam);
    }

  private:
    // Moves and sizes the window to `outer` unless it is there already.
    void size_to(const RECT& outer) {
        RECT now{};
        GetWindowRect(handle(), &now);
        if (!EqualRect(&now, &outer)) {
            SetWindowPos(handle(), nullptr, outer.left, outer.top, outer.right - outer.left,
                         outer.bottom - outer.top, SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            auto* self = static_cast<Derived*>(creation->lpCreateParams);
            self->window_.reset(window);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<Derived*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self == nullptr) {
            return DefWindowProcW(window, message, wparam, lparam);
        }
        const LRESULT result = self->handle_message(message, wparam, lparam);
        if (message == WM_NCDESTROY) {
            // The window is gone: the object no longer owns it.
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            self->window_.release();
        }
        return result;
    }

    UniqueWindow window_;
    DpiScale scale_;
    GuiFont font_;
};

}  // namespace qinglan
