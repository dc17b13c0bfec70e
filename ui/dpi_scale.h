// The windows' sizes are set in pixels at 96 DPI (a display scale of 100 %) and shown at the DPI
// of the monitor that a window is on: the program declares itself per-monitor DPI aware, so the
// system does not stretch its windows as bitmaps, which would blur every text.
#pragma once

#include <windows.h>

#include "ui/win_handles.h"

namespace qinglan {

inline constexpr int kBaseDpi = 96;

// Turns lengths and coordinates at 96 DPI into pixels at one DPI.
class DpiScale {
  public:
    explicit DpiScale(int dpi = kBaseDpi) : dpi_(dpi > 0 ? dpi : kBaseDpi) {}

    int dpi() const { return dpi_; }
    // Rounded to the nearest pixel; at 96 DPI every value stays what it is.
    int operator()(int base_pixels) const { return MulDiv(base_pixels, dpi_, kBaseDpi); }
    // A rectangle at 96 DPI: its edges scaled, so that neighbours stay neighbours.
    RECT operator()(const RECT& base) const {
        return {(*this)(base.left), (*this)(base.top), (*this)(base.right), (*this)(base.bottom)};
    }

  private:
    int dpi_;
};

// The DPI of the monitor that the window is on; where the system cannot tell (before Windows 10
// version 1607), the system's DPI.
int window_dpi(HWND window);

// The DPI that the system made its stock objects for.
int system_dpi();

// The stock default GUI font at one DPI: the stock font itself at the DPI it was made for, and
// otherwise a copy of it with its height scaled to that DPI, owned by this object.
class GuiFont {
  public:
    explicit GuiFont(int dpi = kBaseDpi);

    HFONT get() const;

  private:
    UniqueFont scaled_;
};

}  // namespace qinglan
