/*
 * Finds the DPI that a window is shown at and builds the stock GUI font for it. window_dpi uses
 * the per-window value when the function can be bound, and otherwise the screen's LOGPIXELSY. That
 * same screen value is the DPI that GuiFont scales the stock font from.
 */
#include "ui/dpi_scale.h"

#include "lookup/system_library_win.h"

namespace qinglan {
namespace {

// Windows 10 version 1607 and later; USER32 is loaded already, so binding costs no load.
constinit const SystemFunction<UINT(WINAPI*)(HWND)> dpi_for_window{L"user32.dll",
                                                                   "GetDpiForWindow"};

HFONT stock_gui_font() {
    return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

}  // namespace

int system_dpi() {
    HDC screen = GetDC(nullptr);
    // If no screen DC can be got, or the reading is not positive, the result is 96.
    const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : kBaseDpi;
    if (screen != nullptr) {
        ReleaseDC(nullptr, screen);
    }
    return dpi > 0 ? dpi : kBaseDpi;
}

int window_dpi(HWND window) {
    // A missing function, or a result of 0, falls back to the screen's DPI.
    const UINT dpi = dpi_for_window ? dpi_for_window(window) : 0;
    return dpi > 0 ? static_cast<int>(dpi) : system_dpi();
}

GuiFont::GuiFont(int dpi) {
    const int made_for = system_dpi();
    if (dpi == made_for) {
        return;
    }
    LOGFONTW font{};
    if (GetObjectW(stock_gui_font(), sizeof(font), &font) != sizeof(font)) {
        return;
    }
    // The height is scaled with its sign kept, so a character height stays one. For example, -12
    // at 96 DPI becomes -18 at 144.
    font.lfHeight = MulDiv(font.lfHeight, dpi, made_for);
    font.lfWidth = MulDiv(font.lfWidth, dpi, made_for);
    // If the font cannot be created, scaled_ stays empty and get() hands out the stock font.
    scaled_.reset(CreateFontIndirectW(&font));
}

HFONT GuiFont::get() const {
    return scaled_ ? scaled_.get() : stock_gui_font();
}

}  // namespace qinglan
