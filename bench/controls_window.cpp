// The floor for a program with qinglan.exe's controls: a bare program that shows the main
// window's frame and size with the same common controls (an edit box, two buttons, a report list
// view with one column and a label) in the stock GUI font, with the same manifest, and nothing
// else. Started against it by start_time_bench, qinglan.exe's ratio is what its own code costs.
#include <windows.h>

#include <commctrl.h>

namespace {

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

struct Control {
    const wchar_t* window_class;
    DWORD style;
    DWORD extended_style;
    RECT place;
    const wchar_t* text;
};

// The main window's controls and places, at 96 DPI.
constexpr Control kControls[] = {
    {WC_EDITW, ES_LEFT | ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE, {3, 4, 349, 28}, L""},
    {WC_BUTTONW, BS_PUSHBUTTON | WS_TABSTOP, 0, {353, 3, 401, 27}, L"read"},
    {WC_LISTVIEWW,
     LVS_REPORT | LVS_SINGLESEL | WS_TABSTOP,
     WS_EX_CLIENTEDGE,
     {2, 35, 406, 275},
     L""},
    {WC_BUTTONW, BS_PUSHBUTTON | WS_TABSTOP, 0, {115, 287, 291, 311}, L"instructions"},
    {WC_STATICW, SS_LEFTNOWORDWRAP | SS_CENTERIMAGE, 0, {320, 287, 392, 311}, L"ql.example"},
};

void add_controls(HWND window, HINSTANCE instance) {
    const auto font = reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT));
    for (const Control& control : kControls) {
        HWND created = CreateWindowExW(control.extended_style, control.window_class, control.text,
                                       WS_CHILD | WS_VISIBLE | control.style, control.place.left,
                                       control.place.top, control.place.right - control.place.left,
                                       control.place.bottom - control.place.top, window, nullptr,
                                       instance, nullptr);
        SendMessageW(created, WM_SETFONT, font, FALSE);
        if (lstrcmpW(control.window_class, WC_LISTVIEWW) == 0) {
            LVCOLUMNW column{};
            column.mask = LVCF_WIDTH | LVCF_TEXT;
            column.cx = 400;
            column.pszText = const_cast<wchar_t*>(L"site");
            SendMessageW(created, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
        }
    }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX),
                                  ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&controls);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    window_class.lpszClassName = L"ControlsWindow";
    RegisterClassW(&window_class);
    HWND window =
        CreateWindowW(L"ControlsWindow", L"controls", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU,
                      CW_USEDEFAULT, CW_USEDEFAULT, 415, 349, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        return 1;
    }
    add_controls(window, instance);
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
