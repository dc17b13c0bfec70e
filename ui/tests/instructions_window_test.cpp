// The instructions window, opened modally over a real main window in this process.
#include "ui/instructions_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lookup/code_page.h"
#include "ui/app_resources.h"
#include "ui/instructions_picture_layout.h"
#include "ui/main_window.h"
#include "ui/owner_window.h"
#include "ui/tests/ui_test_support.h"
#include "ui/window_classes.h"

namespace qinglan {
namespace {

using namespace qinglan::testing;

// Looks the window up by its class under any title; null means no instructions window is open.
HWND instructions_window() {
    return FindWindowW(kInstructionsWindowClass, nullptr);
}

class InstructionsWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // owner_ is declared before main_, so the invisible owner exists before the main window is
        // built.
        ASSERT_NE(owner_.handle(), nullptr);
        ASSERT_TRUE(main_.create());
        pump_messages();
    }
    void TearDown() override {
        // main_ was made with ends_program false, so destroying it posts no quit message that
        // could end a later test's loops.
        DestroyWindow(main_.handle());
        pump_messages();
    }

    // Opens the window and runs `while_open` once it is up; the window is closed with Esc after.
    // A window that never came up fails the test, so no check of `while_open` is skipped.
    bool open_and(const std::function<void(HWND)>& while_open,
                  std::span<const std::uint8_t> picture = instructions_picture_bytes()) {
        // ran stays false if the callback never found the window.
        bool ran = false;
        run_from_message_loop([&] {
            HWND window = instructions_window();
            if (window != nullptr) {
                ran = true;
                UpdateWindow(window);
                while_open(window);
                press_key(window, VK_ESCAPE);
            }
        });
        // This call blocks in the nested loop until the window closes. That is why the checks run
        // from a callback queued beforehand.
        const bool shown = show_instructions_window_with_picture(picture);
        forget_pending_action();
        EXPECT_TRUE(shown);
        EXPECT_TRUE(ran) << "the instructions window was not found while open";
        // Succeeds only when the window was both shown and found while open.
        return shown && ran;
    }

    InvisibleOwnerWindow owner_;
    MainWindow main_{MainWindowOptions{"http://127.0.0.1:9/?kw=", false}};
};

TEST_F(InstructionsWindowTest, OpensCentredOwnedByTheInvisibleWindowAndModal) {
    bool checked = false;
    const bool shown = open_and([&](HWND window) {
        checked = true;
        const RECT outer = outer_rect(window);
        // The window is centred from its outer size. On a 1024 × 768 screen, (1024 - 466) / 2 =
        // 279 and (768 - 418) / 2 = 175.
        EXPECT_EQ(outer.left, (GetSystemMetrics(SM_CXSCREEN) - 466) / 2);
        EXPECT_EQ(outer.top, (GetSystemMetrics(SM_CYSCREEN) - 418) / 2);
        if (GetSystemMetrics(SM_CXSCREEN) == 1024 && GetSystemMetrics(SM_CYSCREEN) == 768) {
            EXPECT_EQ(outer.left, 279);
            EXPECT_EQ(outer.top, 175);
        }
        // The outer size is kOuterSize unscaled, so the tests run at 96 DPI.
        EXPECT_EQ(outer.right - outer.left, 466);
        EXPECT_EQ(outer.bottom - outer.top, 418);
        const auto style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
        EXPECT_EQ(style & WS_CAPTION, static_cast<DWORD>(WS_CAPTION));
        // A fixed frame: no sizing border and no minimise or maximise box.
        EXPECT_FALSE(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX));
        EXPECT_EQ(GetWindow(window, GW_OWNER), owner_.handle());
        EXPECT_FALSE(IsWindowVisible(owner_.handle()));
        EXPECT_EQ(window_text(window), Text("\xCA\xB9\xD3\xC3\xCB\xB5\xC3\xF7"));  // 使用说明
        // While the window is open, the main window is disabled by disable_other_windows.
        EXPECT_FALSE(IsWindowEnabled(main_.handle()));
        EXPECT_EQ(GetActiveWindow(), window);
        EXPECT_EQ(GetFocus(), window);
    });
    EXPECT_TRUE(shown);
    EXPECT_TRUE(checked);
    EXPECT_EQ(instructions_window(), nullptr);
    // After Esc the window is gone and the main window is enabled again.
    EXPECT_TRUE(IsWindowEnabled(main_.handle()));
}

TEST_F(InstructionsWindowTest, ShowsBothTextsWholeInTheirLabels) {
    open_and([&](HWND window) {
        struct Expected {
            int id;
            RECT rect;
            const char* text;
        };
        // At 96 DPI each rectangle is its row's base_rect. For the upper text, 13 + 427 = 440 and
        // 8 + 120 = 128; for the picture box, 160 + 136 and 136 + 136.
        const Expected labels[] = {
            {kUpperTextId, {13, 8, 440, 128}, kUpperText},
            {kPictureBoxId, {160, 136, 296, 272}, ""},
            {kLowerTextId, {8, 288, 456, 384}, kLowerText},
        };
        for (const Expected& label : labels) {
            HWND child = GetDlgItem(window, label.id);
            ASSERT_NE(child, nullptr);
            const RECT rect = rect_in_parent(child);
            EXPECT_EQ(rect.left, label.rect.left);
            EXPECT_EQ(rect.top, label.rect.top);
            EXPECT_EQ(rect.right, label.rect.right);
            EXPECT_EQ(rect.bottom, label.rect.bottom);
            EXPECT_EQ(window_text(child), Text(label.text));
            // No label is a tab stop, which keeps the focus on the window itself.
            EXPECT_FALSE(GetWindowLongW(child, GWL_STYLE) & WS_TABSTOP);
        }
    });
    // The lower text ends in a line of 22 spaces, 青岚下载, 3 spaces and 拼音全称.
    const std::string lower(kLowerText);
    EXPECT_TRUE(lower.ends_with("\r\n" + std::string(22, ' ') + "\xC7\xE0\xE1\xB0\xCF\xC2\xD4\xD8" +
                                "   " + "\xC6\xB4\xD2\xF4\xC8\xAB\xB3\xC6"));
    EXPECT_TRUE(std::string(kUpperText).starts_with("\xC8\xE7\xD3\xC5\xBF\xE1"));     // 如优酷
    EXPECT_NE(std::string(kUpperText).find("\r\n\r\n1\xA3\xBA"), std::string::npos);  // 1：
}

// Reads one pixel in the window's client coordinates through its own DC.
COLORREF pixel_in(HWND window, int x, int y) {
    HDC dc = GetDC(window);
    const COLORREF colour = GetPixel(dc, x, y);
    ReleaseDC(window, dc);
    return colour;
}

// The mean of the three channels, from 0 to 255. The tests call below 64 dark and above 192 light.
int brightness(COLORREF colour) {
    return (GetRValue(colour) + GetGValue(colour) + GetBValue(colour)) / 3;
}

TEST_F(InstructionsWindowTest, DrawsThePictureAtItsOwnSizeOverTheBackground) {
    open_and([&](HWND window) {
        HWND box = GetDlgItem(window, kPictureBoxId);
        const int module = kQrModulePixels;
        // The top-left finder pattern: a dark 3 x 3 core, a light ring one module in.
        const int finder_centre_x = kQrLeft + 3 * module + module / 2;
        const int finder_centre_y = kQrTop + 3 * module + module / 2;
        // Three and a half modules in is the middle of the finder's dark 3 × 3 core.
        EXPECT_LT(brightness(pixel_in(box, finder_centre_x, finder_centre_y)), 64);
        // One and a half modules in lies on the light ring.
        EXPECT_GT(brightness(pixel_in(box, kQrLeft + module + module / 2, finder_centre_y)), 192);
        // Half a module in lies on the dark outer ring.
        EXPECT_LT(brightness(pixel_in(box, kQrLeft + module / 2, finder_centre_y)), 64);
        EXPECT_GT(brightness(pixel_in(box, 2, 2)), 192);  // the light margin
        // Beyond the picture's 131 x 133 pixels the box shows the button face.
        const COLORREF face = GetSysColor(COLOR_BTNFACE);
        // x = 131 is the first column past the picture, and y = 133 the first row below it. (135,
        // 135) is the box's last pixel.
        EXPECT_EQ(pixel_in(box, 131, 10), face);
        EXPECT_EQ(pixel_in(box, 135, 135), face);
        EXPECT_EQ(pixel_in(box, 10, 133), face);
        // (130, 132) is the picture's own last pixel, so it differs from the face.
        EXPECT_NE(pixel_in(box, 130, 132), face);
    });
}

TEST_F(InstructionsWindowTest, BothTextsFitTheirLabels) {
    open_and([&](HWND window) {
        for (const int id : {kUpperTextId, kLowerTextId}) {
            SIZE needed{};
            // On failure, text_fits reports the size that the text needs.
            EXPECT_TRUE(text_fits(GetDlgItem(window, id), &needed))
                << id << " needs " << needed.cx << " x " << needed.cy;
        }
    });
}

TEST(PictureScaleFactor, IsTheLargestWholeMultipleThatFitsTheBox) {
    struct Case {
        int box;  // a square box's side
        int factor;
    };
    // The picture box's 136 pixels at 100 %, 150 %, 200 %, 250 % and 300 %, and a box too small.
    const Case cases[] = {{136, 1}, {204, 1}, {272, 2}, {340, 2}, {408, 3}, {100, 1}};
    // With a 131 × 133 picture, 204 gives 204 / 131 = 1, and 272 gives min(2, 2) = 2. 408 gives
    // min(3, 3) = 3, and 100 gives 0, which is raised to 1.
    for (const Case& c : cases) {
        EXPECT_EQ(picture_scale_factor({0, 0, c.box, c.box}, kInstructionsPictureWidth,
                                       kInstructionsPictureHeight),
                  c.factor)
            << c.box;
    }
}

TEST_F(InstructionsWindowTest, AMoveToAMonitorOfAnotherScaleScalesEverySizeAndThePicture) {
    struct Place {
        int id;
        RECT at_144_dpi;
        RECT at_192_dpi;
    };
    // Every edge is MulDiv(edge, dpi, 96). For the upper text at 144 DPI, 13 → 20, 8 → 12, 440 →
    // 660 and 128 → 192; at 192 DPI every edge doubles.
    const Place places[] = {
        {kUpperTextId, {20, 12, 660, 192}, {26, 16, 880, 256}},
        {kPictureBoxId, {240, 204, 444, 408}, {320, 272, 592, 544}},
        {kLowerTextId, {12, 432, 684, 576}, {16, 576, 912, 768}},
    };
    open_and([&](HWND window) {
        const int base_font_height = font_height(GetDlgItem(window, kUpperTextId));
        change_window_dpi(window, 144, {10, 20, 600, 500});
        // The test expects the new top-left corner from the suggested rectangle. The size comes
        // from 466 × 418 scaled by 1.5, not from the suggested 590 × 480.
        EXPECT_EQ(edges(outer_rect(window)), edges({10, 20, 10 + 699, 20 + 627}));
        for (const Place& place : places) {
            HWND child = GetDlgItem(window, place.id);
            EXPECT_EQ(edges(rect_in_parent(child)), edges(place.at_144_dpi)) << place.id;
            // The font height scales by the same factor as the sizes.
            EXPECT_EQ(font_height(child), MulDiv(base_font_height, 144, 96)) << place.id;
        }
        for (const int id : {kUpperTextId, kLowerTextId}) {
            EXPECT_TRUE(text_fits(GetDlgItem(window, id))) << id;
        }

        change_window_dpi(window, 192, {0, 0, 600, 500});
        // 932 x 836 pixels; the system keeps a window no taller than the screen allows, and the
        // tests' screen is 768 pixels high.
        const RECT at_200 = outer_rect(window);
        // 932 = 2 × 466; the height, 2 × 418 = 836, may be cut to the largest height that the
        // system allows.
        EXPECT_EQ(at_200.right - at_200.left, 932);
        EXPECT_EQ(at_200.bottom - at_200.top,
                  std::min(836, static_cast<int>(GetSystemMetrics(SM_CYMAXTRACK))));
        for (const Place& place : places) {
            EXPECT_EQ(edges(rect_in_parent(GetDlgItem(window, place.id))), edges(place.at_192_dpi))
                << place.id;
        }
        // At 200 % the picture is drawn twice its size, each of its pixels a sharp 2 x 2 square:
        // the finder pattern's dark core and light ring where twice the picture puts them, and
        // the button face just beyond twice the picture's size.
        HWND box = GetDlgItem(window, kPictureBoxId);
        // Repaints the owner-drawn box at its new size before any pixel is read.
        UpdateWindow(window);
        // At factor 2, every module and offset from the picture's corner doubles.
        const int module = 2 * kQrModulePixels;
        const int finder_centre_y = 2 * kQrTop + 3 * module + module / 2;
        EXPECT_LT(brightness(pixel_in(box, 2 * kQrLeft + 3 * module + module / 2, finder_centre_y)),
                  64);
        EXPECT_GT(brightness(pixel_in(box, 2 * kQrLeft + module + module / 2, finder_centre_y)),
                  192);
        EXPECT_LT(brightness(pixel_in(box, 2 * kQrLeft + module / 2, finder_centre_y)), 64);
        // Across the edge between the light margin and the first dark module, each picture pixel
        // is a uniform 2 x 2 square: not smoothed, not shifted by half a pixel.
        const int source_row = kQrTop + 3 * kQrModulePixels;
        // These seven source columns straddle the edge between the margin and the first dark
        // module. Source column x lands on destination columns 2x and 2x + 1.
        for (int source_x = kQrLeft - 3; source_x <= kQrLeft + 3; ++source_x) {
            const COLORREF square = pixel_in(box, 2 * source_x, 2 * source_row);
            EXPECT_EQ(pixel_in(box, 2 * source_x + 1, 2 * source_row), square) << source_x;
            EXPECT_EQ(pixel_in(box, 2 * source_x, 2 * source_row + 1), square) << source_x;
            EXPECT_EQ(pixel_in(box, 2 * source_x + 1, 2 * source_row + 1), square) << source_x;
        }
        const COLORREF face = GetSysColor(COLOR_BTNFACE);
        // 2 × width is the first column past the doubled picture.
        EXPECT_EQ(pixel_in(box, 2 * kInstructionsPictureWidth, 20), face);
        EXPECT_EQ(pixel_in(box, 20, 2 * kInstructionsPictureHeight), face);
        EXPECT_NE(
            pixel_in(box, 2 * kInstructionsPictureWidth - 1, 2 * kInstructionsPictureHeight - 1),
            face);
    });
}

TEST_F(InstructionsWindowTest, APictureThatDoesNotDecodeLeavesOnlyTheBackground) {
    const std::span<const std::uint8_t> picture = instructions_picture_bytes();
    // The first 200 bytes alone do not decode. The window still opens, with picture_.bitmap empty.
    std::vector<std::uint8_t> corrupt(picture.begin(), picture.begin() + 200);
    bool checked = false;
    EXPECT_TRUE(open_and(
        [&](HWND window) {
            checked = true;
            HWND box = GetDlgItem(window, kPictureBoxId);
            const COLORREF face = GetSysColor(COLOR_BTNFACE);
            // Points across the whole 136-pixel box all show only the button face.
            for (const POINT at : {POINT{0, 0}, POINT{40, 40}, POINT{65, 66}, POINT{135, 135}}) {
                EXPECT_EQ(pixel_in(box, at.x, at.y), face) << at.x << "," << at.y;
            }
        },
        corrupt));
    EXPECT_TRUE(checked);
}

TEST_F(InstructionsWindowTest, OnlyAPlainEscClosesIt) {
    bool stayed_open = false;
    open_and([&](HWND window) {
        // Esc with Shift, Ctrl or Alt held leaves the window open. Only the plain Esc that
        // open_and sends afterwards closes it.
        press_key(window, VK_ESCAPE, {VK_SHIFT});
        press_key(window, VK_ESCAPE, {VK_CONTROL});
        press_key(window, VK_ESCAPE, {VK_MENU});
        stayed_open = IsWindow(window) != FALSE;
    });
    EXPECT_TRUE(stayed_open);
    EXPECT_EQ(instructions_window(), nullptr);
}

TEST_F(InstructionsWindowTest, OpensCentredAgainAfterBeingMoved) {
    RECT first{};
    open_and([&](HWND window) {
        first = outer_rect(window);
        SetWindowPos(window, nullptr, 10, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        EXPECT_EQ(outer_rect(window).left, 10);
    });
    RECT second{};
    // Each opening builds a new window, so a position moved by the user is not kept.
    open_and([&](HWND window) { second = outer_rect(window); });
    EXPECT_EQ(second.left, first.left);
    EXPECT_EQ(second.top, first.top);
}

TEST_F(InstructionsWindowTest, KeepsADisabledWindowDisabledAfterClosing) {
    MainWindow second{MainWindowOptions{"http://127.0.0.1:9/?kw=", false}};
    ASSERT_TRUE(second.create());
    // Disabled before the modal window opens, this window is recorded with enabled false and
    // restored to that state.
    EnableWindow(second.handle(), FALSE);
    open_and([&](HWND) {
        EXPECT_FALSE(IsWindowEnabled(main_.handle()));
        EXPECT_FALSE(IsWindowEnabled(second.handle()));
    });
    EXPECT_TRUE(IsWindowEnabled(main_.handle()));
    EXPECT_FALSE(IsWindowEnabled(second.handle()));
    DestroyWindow(second.handle());
}

TEST_F(InstructionsWindowTest, AQuitMessageEndsTheModalLoopAndIsPostedAgain) {
    // The quit message is posted from inside the nested loop. The window still counts as shown,
    // and the destructor re-enables the windows behind it.
    run_from_message_loop([] { PostQuitMessage(7); });
    EXPECT_TRUE(show_instructions_window());
    EXPECT_EQ(instructions_window(), nullptr);
    EXPECT_TRUE(IsWindowEnabled(main_.handle()));
    MSG message{};
    // The quit code 7 reaches the outer queue, so the outer loop also ends with it.
    ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(message.wParam, 7u);
}

// A hook that refuses to create instructions windows, as a system out of resources would.
LRESULT CALLBACK refuse_instructions_window(int code, WPARAM wparam, LPARAM lparam) {
    // A nonzero return from HCBT_CREATEWND stops the creation. Classes given as atoms are not
    // strings and pass through.
    if (code == HCBT_CREATEWND) {
        const auto* creation = reinterpret_cast<CBT_CREATEWNDW*>(lparam);
        const auto* name = creation->lpcs->lpszClass;
        if (!IS_INTRESOURCE(name) && std::wstring(name) == kInstructionsWindowClass) {
            return 1;
        }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

TEST_F(InstructionsWindowTest, WhenTheWindowCannotBeCreatedNothingIsDisabled) {
    HHOOK hook =
        SetWindowsHookExW(WH_CBT, &refuse_instructions_window, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    // Creation fails inside create_hidden, before disable_other_windows is reached, so nothing is
    // disabled.
    const bool shown = show_instructions_window();
    UnhookWindowsHookEx(hook);
    EXPECT_FALSE(shown);
    EXPECT_TRUE(IsWindowEnabled(main_.handle()));
}

TEST_F(InstructionsWindowTest, TheInstructionsButtonOpensIt) {
    bool opened = false;
    run_from_message_loop([&] {
        HWND window = instructions_window();
        opened = window != nullptr;
        if (window != nullptr) {
            press_key(window, VK_ESCAPE);
        }
    });
    // The click reaches the main window as BN_CLICKED, and SendMessageW returns only after the
    // modal window has closed.
    SendMessageW(GetDlgItem(main_.handle(), kInstructionsButtonId), BM_CLICK, 0, 0);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(IsWindowEnabled(main_.handle()));
}

}  // namespace
}  // namespace qinglan
