/*
 * Creates a parent window's child controls from a table of 96-DPI rows and later moves and refonts
 * the same controls for another DPI. Both functions scale each row's rectangle with a DpiScale and
 * give the control the font passed in. place_controls finds each control again by its row's id, so
 * it relies on create_controls having succeeded earlier with the same table.
 */
#include "ui/control_table.h"

#include <string>

#include "lookup/code_page.h"
#include "ui/common_controls.h"

namespace qinglan {

bool create_controls(HWND parent, std::span<const ControlDefinition> controls,
                     const DpiScale& scale, HFONT font) {
    // The common controls are loaded before any row, since a row may name one of their classes,
    // such as the list view.
    if (!initialise_common_controls()) {
        return false;
    }
    for (const ControlDefinition& control : controls) {
        const std::wstring text = to_wide(control.text);
        const RECT place = scale(control.base_rect());
        // Width and height come from the scaled edges. At 144 DPI, a row at left 13 with width 427
        // spans 20 to 660, so it is 640 wide, not 427 × 1.5 rounded to 641. The id travels in the
        // menu parameter, which names a child window's identifier.
        HWND created = CreateWindowExW(control.extended_style, control.window_class, text.c_str(),
                                       WS_CHILD | WS_VISIBLE | control.style, place.left, place.top,
                                       place.right - place.left, place.bottom - place.top, parent,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(control.id)),
                                       GetModuleHandleW(nullptr), nullptr);
        // Controls created before the failing row stay behind as children of the parent.
        if (created == nullptr) {
            return false;
        }
        SendMessageW(created, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    return true;
}

void place_controls(HWND parent, std::span<const ControlDefinition> controls, const DpiScale& scale,
                    HFONT font) {
    for (const ControlDefinition& control : controls) {
        HWND child = GetDlgItem(parent, control.id);
        const RECT place = scale(control.base_rect());
        SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        SetWindowPos(child, nullptr, place.left, place.top, place.right - place.left,
                     place.bottom - place.top, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // The parent is repainted once, after every control has moved.
    InvalidateRect(parent, nullptr, TRUE);
}

}  // namespace qinglan
