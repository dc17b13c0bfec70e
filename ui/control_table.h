// Child controls described by a table, one row per control, in pixels at 96 DPI, and created
// from it at a window's DPI.
#pragma once

#include <windows.h>

#include <span>

#include "ui/dpi_scale.h"

namespace qinglan {

struct ControlDefinition {
    int id;
    const wchar_t* window_class;
    DWORD style;  // WS_CHILD and WS_VISIBLE are always added
    DWORD extended_style;
    int left;
    int top;
    int width;
    int height;
    const char* text;  // code page 936

    RECT base_rect() const { return {left, top, left + width, top + height}; }
};

// Creates every control in the parent's client area, in its place scaled by `scale` and with
// `font`, the common controls loaded first. Returns false if any of them could not be created.
bool create_controls(HWND parent, std::span<const ControlDefinition> controls,
                     const DpiScale& scale, HFONT font);

// Puts the parent's controls in their places at another scale and gives them that scale's font.
void place_controls(HWND parent, std::span<const ControlDefinition> controls, const DpiScale& scale,
                    HFONT font);

}  // namespace qinglan
