// The main window, built for real in this process and driven through its messages.
#include "ui/main_window.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "lookup/code_page.h"
#include "lookup/service_hosts.h"
#include "tests/support/loopback_server.h"
#include "ui/app_resources.h"
#include "ui/owner_window.h"
#include "ui/shell_actions.h"
#include "ui/tests/ui_test_support.h"

namespace qinglan {
namespace {

using namespace qinglan::testing;

// The fake service page places its anchors between these two fixed byte runs, and the read tests
// expect exactly the addresses of those anchors back as list rows.
const std::string kFront = "<br>\xCF\xC2\xD4\xD8\xB5\xD8\xD6\xB7\xA3\xBA";
// kBack ends in a carriage return and page_listing follows it with a newline, so the marker is
// followed by a CRLF pair.
const std::string kBack = "<td align=left class=\"mn STYLE4\">\r";

// The visible text is always "x", so only the href can carry the address into the list.
std::string anchor(const std::string& address) {
    return "<a href=\"" + address + "\" target=\"_blank\">x</a>";
}

// Each address becomes "<br>" plus its anchor, concatenated in order; {"a", "b"} gives a block of
// two anchors between kFront and kBack, and an empty list puts kBack right after kFront.
std::string page_listing(std::initializer_list<std::string> addresses) {
    std::string block;
    for (const std::string& address : addresses) {
        block += "<br>" + anchor(address);
    }
    return "<html>" + kFront + block + kBack + "\n</html>";
}

// Each test gets a fresh MainWindow. The default base points at a loopback port that the plain
// tests never read from, and the service fixture passes its own server's base instead.
class MainWindowTest : public ::testing::Test {
  protected:
    explicit MainWindowTest(Text service_base = "http://127.0.0.1:9/parse.php?kw=")
        : window_(MainWindowOptions{std::move(service_base), false}) {}

    // create must succeed before any check runs, and pumping lets the messages queued during
    // creation, such as the focus change, take effect first.
    void SetUp() override {
        ASSERT_TRUE(window_.create());
        pump_messages();
    }
    // A test may already have closed the window (the Esc test does), so IsWindow guards
    // DestroyWindow; pumping afterwards drains what destruction queued before the next test builds
    // its window.
    void TearDown() override {
        if (IsWindow(window_.handle())) {
            DestroyWindow(window_.handle());
        }
        pump_messages();
    }

    // GetDlgItem returns null when no child has that id, which the layout test asserts against.
    HWND control(int id) const { return GetDlgItem(window_.handle(), id); }
    AddressListView& list() { return window_.address_list(); }

    // Clearing first makes the captions land in rows 0, 1, 2 … in the order given, each in column
    // 0 of a freshly appended row.
    void fill_rows(std::initializer_list<Text> captions) {
        list().clear_rows();
        for (const Text& caption : captions) {
            list().set_row_caption(list().append_row(), 0, caption);
        }
    }
    // Setting both the selected and focused bits is what a click does; with single selection the
    // list drops any earlier selection.
    void select_row(int row) {
        LVITEMW state{};
        state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        state.state = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageW(list().handle(), LVM_SETITEMSTATE, static_cast<WPARAM>(row),
                     reinterpret_cast<LPARAM>(&state));
    }
    // A menu choice reaches the window as a command of its own once the menu has closed.
    void choose(AddressMenuCommand command) {
        // Posting rather than sending queues the command as a real menu choice would be, and the
        // pump dispatches it before choose returns; a high word of 0 in WM_COMMAND marks it as
        // coming from a menu.
        PostMessageW(window_.handle(), WM_COMMAND, MAKEWPARAM(command, 0), 0);
        pump_messages();
    }

    MainWindow window_;
};

TEST_F(MainWindowTest, OpensCentredWithAFixedFrameAndOnlyACloseBox) {
    const RECT outer = outer_rect(window_.handle());
    // Integer division centres the frame; on a 1024-wide screen (1024 − 415) / 2 = 609 / 2 = 304.
    EXPECT_EQ(outer.left, (GetSystemMetrics(SM_CXSCREEN) - 415) / 2);
    EXPECT_EQ(outer.top, (GetSystemMetrics(SM_CYSCREEN) - 349) / 2);
    EXPECT_EQ(outer.right - outer.left, 415);
    EXPECT_EQ(outer.bottom - outer.top, 349);
    // The worked numbers hold only on a 1024×768 screen: 304 as above and (768 − 349) / 2 = 419 /
    // 2 = 209.
    if (GetSystemMetrics(SM_CXSCREEN) == 1024 && GetSystemMetrics(SM_CYSCREEN) == 768) {
        EXPECT_EQ(outer.left, 304);
        EXPECT_EQ(outer.top, 209);
    }
    // GetWindowLongW returns a signed LONG, so the value is cast to DWORD for the bit tests that
    // follow.
    const auto style = static_cast<DWORD>(GetWindowLongW(window_.handle(), GWL_STYLE));
    // WS_CAPTION spans two style bits, so both must be present; a plain nonzero test would accept
    // just one.
    EXPECT_EQ(style & WS_CAPTION, static_cast<DWORD>(WS_CAPTION));
    EXPECT_TRUE(style & WS_SYSMENU);
    // Without a thick frame or minimize and maximize boxes, the frame is fixed in size and the
    // close box is the only caption button.
    EXPECT_FALSE(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX));
    EXPECT_EQ(GetWindow(window_.handle(), GW_OWNER), nullptr);  // it has its taskbar button
    EXPECT_EQ(window_text(window_.handle()),
              Text("\xC7\xE0\xE1\xB0 - \xCA\xD3\xC6\xB5\xCF\xC2\xD4\xD8\xB9\xA4\xBE\xDF"));
    // The application icon, large and small, through the window's class.
    const auto class_icon = [&](int index) {
        // GetClassLongPtrW reads the icons stored on the window class, not icons set on the window
        // through WM_SETICON.
        return reinterpret_cast<HICON>(GetClassLongPtrW(window_.handle(), index));
    };
    ASSERT_NE(application_icon_large(), nullptr);
    ASSERT_NE(application_icon_small(), nullptr);
    EXPECT_EQ(class_icon(GCLP_HICON), application_icon_large());
    EXPECT_EQ(class_icon(GCLP_HICONSM), application_icon_small());
    // Once creation has finished, the address box holds the keyboard focus.
    EXPECT_EQ(GetFocus(), control(kAddressBoxId));
}

TEST_F(MainWindowTest, ControlsStandWhereTheDesignPutsThem) {
    struct Expected {
        int id;
        const wchar_t* window_class;
        RECT rect;
        const char* text;
        bool tab_stop;
    };
    const Expected controls[] = {
        {kAddressBoxId, L"Edit", {3, 4, 349, 28}, "", true},
        {kReadButtonId, L"Button", {353, 3, 401, 27}, "\xB6\xC1\xC8\xA1", true},  // 读取
        {kAddressListId, L"SysListView32", {2, 35, 406, 275}, "", true},
        {kInstructionsButtonId,
         L"Button",
         {115, 287, 291, 311},
         "\xCA\xB9\xD3\xC3\xCB\xB5\xC3\xF7 - \xB1\xD8\xBF\xB4",
         true},  // 使用说明 - 必看
        {kSiteLinkId, L"Static", {320, 287, 392, 311}, kMakerSiteHost, false},
    };
    // WM_GETFONT must return the very stock handle, not merely an equal font, for the comparison
    // to pass.
    const auto default_font = reinterpret_cast<LRESULT>(GetStockObject(DEFAULT_GUI_FONT));
    for (const Expected& expected : controls) {
        HWND child = control(expected.id);
        // Streaming the id into every check makes a failure name the control it concerns.
        ASSERT_NE(child, nullptr) << expected.id;
        wchar_t window_class[64] = {};
        GetClassNameW(child, window_class, 64);
        EXPECT_STREQ(window_class, expected.window_class) << expected.id;
        const RECT rect = rect_in_parent(child);
        EXPECT_EQ(rect.left, expected.rect.left) << expected.id;
        EXPECT_EQ(rect.top, expected.rect.top) << expected.id;
        EXPECT_EQ(rect.right, expected.rect.right) << expected.id;
        EXPECT_EQ(rect.bottom, expected.rect.bottom) << expected.id;
        EXPECT_EQ(window_text(child), Text(expected.text)) << expected.id;
        EXPECT_EQ(SendMessageW(child, WM_GETFONT, 0, 0), default_font) << expected.id;
        const auto style = static_cast<DWORD>(GetWindowLongW(child, GWL_STYLE));
        // The site link alone has no tab stop, which is why Tab skips it in the focus-order test.
        EXPECT_EQ((style & WS_TABSTOP) != 0, expected.tab_stop) << expected.id;
        EXPECT_TRUE(IsWindowVisible(child) && IsWindowEnabled(child)) << expected.id;
        // BS_TYPEMASK isolates the button kind, so default or owner-drawn buttons would fail the
        // push-button check.
        if (std::wstring(expected.window_class) == L"Button") {
            EXPECT_EQ(style & BS_TYPEMASK, static_cast<DWORD>(BS_PUSHBUTTON)) << expected.id;
        }
    }
}

TEST_F(MainWindowTest, TheSiteLinkFitsItsLabel) {
    HWND link = control(kSiteLinkId);
    HDC dc = GetDC(link);
    // The previous font is selected back before ReleaseDC so the link's DC is returned as it was
    // found.
    const HGDIOBJ previous = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    const std::wstring text = to_wide(kMakerSiteHost);
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(dc, previous);
    ReleaseDC(link, dc);
    // 72 is the link's width at 96 DPI, 392 − 320.
    EXPECT_LE(size.cx, 72);
}

// Where each control stands at 100 % and at 150 % (144 DPI): every edge scaled by 1.5 and
// rounded to the nearest pixel, halves away from zero.
struct ScaledPlace {
    // at_144_dpi follows from at_96_dpi by the rule above; the address box's left edge 3 × 1.5 =
    // 4.5 rounds to 5, its right edge 349 × 1.5 = 523.5 rounds to 524, and the list's bottom edge
    // 275 × 1.5 = 412.5 rounds to 413.
    int id;
    RECT at_96_dpi;
    RECT at_144_dpi;
};
constexpr ScaledPlace kScaledPlaces[] = {
    {kAddressBoxId, {3, 4, 349, 28}, {5, 6, 524, 42}},
    {kReadButtonId, {353, 3, 401, 27}, {530, 5, 602, 41}},
    {kAddressListId, {2, 35, 406, 275}, {3, 53, 609, 413}},
    {kInstructionsButtonId, {115, 287, 291, 311}, {173, 431, 437, 467}},
    {kSiteLinkId, {320, 287, 392, 311}, {480, 431, 588, 467}},
};
// These are the controls that show text of their own; the edit box and the list start empty.
constexpr int kTextControls[] = {kReadButtonId, kInstructionsButtonId, kSiteLinkId};

TEST_F(MainWindowTest, EveryTextFitsItsControl) {
    for (const int id : kTextControls) {
        SIZE needed{};
        // text_fits reports the size the text needs, which goes into the failure message.
        EXPECT_TRUE(text_fits(control(id), &needed))
            << id << " needs " << needed.cx << " x " << needed.cy;
    }
}

TEST_F(MainWindowTest, AMoveToAMonitorOfAnotherScaleScalesEverySizeAndTheFont) {
    const HWND window = window_.handle();
    // The font height is taken at 96 DPI so the 144 DPI heights can be checked against it scaled.
    const int base_font_height = font_height(control(kAddressBoxId));
    change_window_dpi(window, 144, {100, 50, 700, 600});
    // The suggested rectangle is 600×550, yet the frame keeps only its top-left corner and sizes
    // itself: 415 × 1.5 = 622.5 → 623 and 349 × 1.5 = 523.5 → 524.
    EXPECT_EQ(edges(outer_rect(window)), edges({100, 50, 100 + 623, 50 + 524}));
    for (const ScaledPlace& place : kScaledPlaces) {
        EXPECT_EQ(edges(rect_in_parent(control(place.id))), edges(place.at_144_dpi)) << place.id;
        // MulDiv rounds the scaled height to the nearest integer rather than truncating it.
        EXPECT_EQ(font_height(control(place.id)), MulDiv(base_font_height, 144, 96)) << place.id;
    }
    // The single column scales with the rest, 400 × 1.5 = 600.
    EXPECT_EQ(ListView_GetColumnWidth(list().handle(), 0), 600);
    for (const int id : kTextControls) {
        EXPECT_TRUE(text_fits(control(id))) << id;
    }

    // And back: every pixel as before, in the stock font itself.
    change_window_dpi(window, 96, {30, 40, 445, 389});
    // Here the suggested rectangle is exactly 415×349, so both the corner and the size match the
    // 96 DPI frame.
    EXPECT_EQ(edges(outer_rect(window)), edges({30, 40, 30 + 415, 40 + 349}));
    const auto stock_font = reinterpret_cast<LRESULT>(GetStockObject(DEFAULT_GUI_FONT));
    for (const ScaledPlace& place : kScaledPlaces) {
        EXPECT_EQ(edges(rect_in_parent(control(place.id))), edges(place.at_96_dpi)) << place.id;
        // At 96 DPI each control must go back to the shared stock handle rather than a scaled font
        // of the same height.
        EXPECT_EQ(SendMessageW(control(place.id), WM_GETFONT, 0, 0), stock_font) << place.id;
    }
    EXPECT_EQ(ListView_GetColumnWidth(list().handle(), 0), 400);
}

TEST_F(MainWindowTest, TheListHasOneColumnSingleSelectionAndNoFullRowSelect) {
    HWND list_view = list().handle();
    const auto style = static_cast<DWORD>(GetWindowLongW(list_view, GWL_STYLE));
    // LVS_TYPEMASK isolates the view mode, which must be report view.
    EXPECT_EQ(style & LVS_TYPEMASK, static_cast<DWORD>(LVS_REPORT));
    EXPECT_TRUE(style & LVS_SINGLESEL);
    EXPECT_FALSE(style & (LVS_SHOWSELALWAYS | LVS_EDITLABELS | LVS_NOCOLUMNHEADER |
                          LVS_NOSORTHEADER | LVS_SORTASCENDING | LVS_SORTDESCENDING));
    const auto extended =
        static_cast<DWORD>(SendMessageW(list_view, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0));
    EXPECT_FALSE(extended & (LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES | LVS_EX_CHECKBOXES |
                             LVS_EX_TRACKSELECT | LVS_EX_HEADERDRAGDROP));
    HWND header = reinterpret_cast<HWND>(SendMessageW(list_view, LVM_GETHEADER, 0, 0));
    // The header control holds one item for each column, so a count of 1 proves there is a single
    // column.
    EXPECT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 1);
    wchar_t text[32] = {};
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
    column.pszText = text;
    column.cchTextMax = 32;
    ASSERT_TRUE(SendMessageW(list_view, LVM_GETCOLUMNW, 0, reinterpret_cast<LPARAM>(&column)));
    EXPECT_EQ(from_wide(text), Text("\xCD\xF8\xD5\xBE"));  // 网站
    // At 96 DPI the column is 400 wide, inside the list's 404-pixel width.
    EXPECT_EQ(column.cx, 400);
    EXPECT_EQ(column.fmt & LVCFMT_JUSTIFYMASK, LVCFMT_LEFT);

    // Selecting a second row leaves only that one selected.
    fill_rows({"a", "b"});
    select_row(0);
    select_row(1);
    EXPECT_EQ(SendMessageW(list_view, LVM_GETSELECTEDCOUNT, 0, 0), 1);
    EXPECT_EQ(list().selected_row(), 1);
}

TEST_F(MainWindowTest, TheListOperationsWorkAtTheirEdges) {
    // An empty list reports -1 as its selected row, and append_row returns the index of the row it
    // adds.
    EXPECT_EQ(list().selected_row(), -1);
    EXPECT_EQ(list().append_row(), 0);
    EXPECT_EQ(list().append_row(), 1);
    EXPECT_EQ(list().get_row_caption(1), Text());
    const std::string long_caption = "http://cdn.example/" + std::string(3000, 'x') + ".flv";
    // A caption of more than 3,000 characters must come back whole, so no fixed-size buffer may
    // cut it short.
    list().set_row_caption(1, 0, long_caption);
    list().set_row_caption(0, 0, "http://v.example/\xCF\xC2\xD4\xD8.mp4");
    // Setting a caption on a row that does not exist, at index 2 or -1, changes nothing and adds
    // no rows.
    list().set_row_caption(2, 0, "no such row");
    list().set_row_caption(-1, 0, "no such row");
    EXPECT_EQ(list().row_count(), 2);
    EXPECT_EQ(list().get_row_caption(1), Text(long_caption));
    EXPECT_EQ(list().get_row_caption(0), Text("http://v.example/\xCF\xC2\xD4\xD8.mp4"));
    // Reading a row out of range gives an empty Text rather than failing.
    EXPECT_EQ(list().get_row_caption(2), Text());
    EXPECT_EQ(list().get_row_caption(-1), Text());
    list().clear_rows();
    EXPECT_EQ(list().row_count(), 0);
    // After clear_rows, numbering starts again from 0.
    EXPECT_EQ(list().append_row(), 0);
}

// Reads go to a loopback server that serves the pages built above, so the fixture can check both
// the rows and the exact request.
class MainWindowWithServiceTest : public MainWindowTest {
  protected:
    // The server has to exist before the base constructor receives its address, so it is started
    // inside the member initializer.
    MainWindowWithServiceTest() : MainWindowTest(make_base()) {}

    // make_base is static because it runs before the fixture object exists, and that is also why
    // the server is held in a static member.
    static Text make_base() {
        server_ =
            std::make_unique<LoopbackServer>([](const RecordedRequest& request, Connection& peer) {
                // A request whose line contains "kw=second" gets a one-address page; any other
                // request gets the two-address page.
                peer.send(http_response(
                    200, request.request_line.find("kw=second") != std::string::npos
                             ? page_listing({"http://v.example/c.mp4"})
                             : page_listing({"http://v.example/a.flv", "http://v.example/b.flv"})));
            });
        // The base ends in "kw=", so whatever is typed in the box is appended straight after it.
        return "http://127.0.0.1:" + std::to_string(server_->port()) + "/parse.php?kw=";
    }
    void TearDown() override {
        // The window is destroyed before the server stops, so no read can reach a server that is
        // already gone.
        MainWindowTest::TearDown();
        server_.reset();
    }
    void type_and_read(const std::string& typed) {
        SetWindowTextW(control(kAddressBoxId), to_wide(typed).c_str());
        // BM_CLICK clicks the button as a user would. The tests read the rows right after the
        // pump, so the read must be done once pumping returns.
        SendMessageW(control(kReadButtonId), BM_CLICK, 0, 0);
        pump_messages();
    }
    std::vector<Text> rows() {
        std::vector<Text> captions;
        for (int row = 0; row < list().row_count(); ++row) {
            captions.push_back(list().get_row_caption(row));
        }
        return captions;
    }

    static inline std::unique_ptr<LoopbackServer> server_;
};

TEST_F(MainWindowWithServiceTest, ReadListsTheAddressesAndASecondReadReplacesThem) {
    type_and_read("http://video.example/watch?id=1 &t=2");
    EXPECT_EQ(rows(), (std::vector<Text>{"http://v.example/a.flv", "http://v.example/b.flv"}));
    ASSERT_EQ(server_->requests().size(), 1u);
    // In the request line the space is sent as %20, while "?" and "&" in the typed address pass
    // through unescaped.
    EXPECT_EQ(server_->requests()[0].request_line,
              "GET /parse.php?kw=http://video.example/watch?id=1%20&t=2 HTTP/1.1");
    // Reading leaves the typed text in the box unchanged.
    EXPECT_EQ(window_text(control(kAddressBoxId)), Text("http://video.example/watch?id=1 &t=2"));

    // Row 1 is selected before the second read so the test can show that replacing the rows clears
    // the selection.
    select_row(1);
    type_and_read("second");
    EXPECT_EQ(rows(), (std::vector<Text>{"http://v.example/c.mp4"}));
    EXPECT_EQ(list().selected_row(), -1);
}

TEST_F(MainWindowWithServiceTest, EnterInTheAddressBoxStartsNoRead) {
    SetWindowTextW(control(kAddressBoxId), L"x");
    SetFocus(control(kAddressBoxId));
    // Enter in the address box must neither send a request nor move the focus.
    press_key(control(kAddressBoxId), VK_RETURN);
    pump_messages();
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(GetFocus(), control(kAddressBoxId));
}

TEST_F(MainWindowTest, CopyPutsTheSelectedCaptionsBytesOnTheClipboard) {
    const std::string long_caption = "http://cdn.example/" + std::string(700, 'y');
    const std::string double_byte = "http://v.example/\xCF\xC2\xD4\xD8/\xB5\xD8\xD6\xB7.flv";
    fill_rows({"http://v.example/1.flv", long_caption, double_byte, ""});
    for (const auto& [row, expected] : {std::pair<int, std::string>{1, long_caption},
                                        {2, double_byte},
                                        {0, "http://v.example/1.flv"},
                                        {3, ""}}) {
        // "earlier" is put on the clipboard before each copy, so a copy that did nothing would
        // show up as that text; the empty row 3 must replace it with an empty string.
        put_on_clipboard("earlier");
        select_row(row);
        choose(kCopyCommand);
        EXPECT_EQ(clipboard_text(), expected) << "row " << row;
        // Opened without an owner: no window of the tool owns what it put there.
        EXPECT_EQ(GetClipboardOwner(), nullptr) << "row " << row;
    }
}

TEST_F(MainWindowTest, CopyWithoutASelectionOrWithTheClipboardHeldLeavesItAlone) {
    fill_rows({"http://v.example/1.flv"});
    put_on_clipboard("earlier");
    choose(kCopyCommand);
    EXPECT_EQ(clipboard_text(), "earlier");

    select_row(0);
    // Both events are manual-reset, and the ten-second waits keep a stuck helper thread from
    // hanging the test forever.
    HANDLE opened = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // While this thread keeps the clipboard open, the window cannot open it, so the copy must
    // leave "earlier" in place.
    std::thread holder([&] {
        const OpenClipboardSession held(nullptr);
        SetEvent(opened);
        WaitForSingleObject(release, 10000);
    });
    WaitForSingleObject(opened, 10000);
    choose(kCopyCommand);
    // The holder is released and joined before clipboard_text runs, since reading the clipboard
    // also needs to open it.
    SetEvent(release);
    holder.join();
    CloseHandle(opened);
    CloseHandle(release);
    EXPECT_EQ(clipboard_text(), "earlier");
}

TEST(WebAddress, OnlyWebSchemesAndTheEmptyTextAreHandedToTheShell) {
    struct Case {
        const char* address;
        bool web;
    };
    // The empty text may go to the shell even though it is not a web address; every other case
    // below must be a web address to go to the shell.
    EXPECT_TRUE(may_hand_to_shell(""));
    EXPECT_FALSE(is_web_address(""));
    // Scheme matching ignores case and accepts ftp, but a leading space, a single slash after the
    // scheme, or any other scheme is rejected.
    const Case cases[] = {
        {"http://v.example/a.flv", true},
        {"HTTPS://v.example/", true},
        {"Ftp://f.example/x", true},
        {"calc", false},
        {"C:\\Windows\\System32\\calc.exe", false},
        {"\\\\host\\share\\x.exe", false},
        {"file:///C:/Windows/notepad.exe", false},
        {" http://v.example/", false},
        {"http:/v.example", false},
        {"mailto:a@b", false},
        {"javascript:alert(1)", false},
        {"ms-settings:", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_web_address(c.address), c.web) << c.address;
        EXPECT_EQ(may_hand_to_shell(c.address), c.web) << c.address;
    }
}

TEST_F(MainWindowTest, DownloadAndTheSiteLinkHandWebAddressesToTheShell) {
    const std::string before = browser_calls();
    // browser_calls writes one line per opened address, so counting the newlines gives the number
    // of calls made so far.
    const auto calls_before =
        static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    fill_rows(
        {"C:\\Windows\\System32\\calc.exe", "file:///C:/x.exe", "", "http://v.example/a%20b.flv"});
    // With nothing selected, and on the path, file-URL and empty rows, no browser call may result.
    choose(kDownloadCommand);  // nothing selected
    for (int row = 0; row < 3; ++row) {
        select_row(row);
        choose(kDownloadCommand);
    }
    select_row(3);
    choose(kDownloadCommand);
    // The site opens when the button goes down, with no release, and again on every press.
    HWND link = control(kSiteLinkId);
    SendMessageW(link, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    SendMessageW(link, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));

    // Three calls are expected: the web row and the two presses of the site link.
    wait_for_browser_calls(calls_before + 3);
    // The extra pause lets any stray call arrive, so that it shows up in the comparison below.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The shell starts the browser asynchronously, so the calls may arrive in any order; Wine's
    // launcher writes a bare host with the root path's slash.
    std::vector<std::string> opened;
    // Only the lines added since `before` are compared, so calls made by earlier tests do not
    // count.
    std::istringstream lines(browser_calls().substr(before.size()));
    for (std::string line; std::getline(lines, line);) {
        opened.push_back(line);
    }
    std::sort(opened.begin(), opened.end());
    const std::string site = std::string("http://") + kMakerSiteHost + "/";
    // The encoded %20 in the row's address reaches the browser unchanged.
    EXPECT_EQ(opened, (std::vector<std::string>{site, site, "http://v.example/a%20b.flv"}));
}

TEST_F(MainWindowTest, TheSiteLinkShowsTheHandCursor) {
    HWND link = control(kSiteLinkId);
    // The link answers WM_SETCURSOR for its client area by setting the hand cursor.
    SendMessageW(link, WM_SETCURSOR, reinterpret_cast<WPARAM>(link),
                 MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_HAND));
}

TEST_F(MainWindowTest, TabMovesTheFocusAmongTheFourControlsThatTakeIt) {
    // The order ends on the address box again, so Tab wraps around and passes over the site link.
    const int order[] = {kAddressBoxId, kReadButtonId, kAddressListId, kInstructionsButtonId,
                         kAddressBoxId};
    SetFocus(control(order[0]));
    for (std::size_t i = 1; i < std::size(order); ++i) {
        press_key(GetFocus(), VK_TAB);
        EXPECT_EQ(GetDlgCtrlID(GetFocus()), order[i]) << "after " << order[i - 1];
    }
    // Shift+Tab from the address box wraps backwards to the instructions button.
    press_key(GetFocus(), VK_TAB, {VK_SHIFT});
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), kInstructionsButtonId);
}

TEST_F(MainWindowTest, CtrlASelectsTheWholeAddress) {
    HWND box = control(kAddressBoxId);
    SetWindowTextW(box, L"http://v.example/watch?id=1");
    SetFocus(box);
    // Placing the caret at 3 with nothing selected means that any full selection afterwards must
    // come from Ctrl+A.
    SendMessageW(box, EM_SETSEL, 3, 3);
    press_key(box, 'A', {VK_CONTROL});
    DWORD start = 0;
    DWORD end = 0;
    SendMessageW(box, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 27u);
}

TEST_F(MainWindowTest, TheAddressBoxTakesAPastedAddressOfAnyLength) {
    HWND box = control(kAddressBoxId);
    // Longer than the 30,000 or so characters an edit box takes by default. EM_REPLACESEL is what a
    // paste does, and it heeds the limit that typing heeds.
    const std::wstring address = L"http://v.example/watch?id=" + std::wstring(40'000, L'7');
    SetFocus(box);
    SendMessageW(box, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(address.c_str()));
    EXPECT_EQ(GetWindowTextLengthW(box), static_cast<int>(address.size()));
    // Every character is ASCII, so copying the wide characters one by one gives exactly the bytes
    // expected of the box's text.
    EXPECT_EQ(window_text(box).bytes(), std::string(address.begin(), address.end()));
    SetWindowTextW(box, L"");
}

TEST_F(MainWindowTest, EscClosesTheWindowFromAnyControl) {
    // Esc with Shift held leaves the window open; only a plain Esc closes it.
    press_key(control(kAddressBoxId), VK_ESCAPE, {VK_SHIFT});
    EXPECT_TRUE(IsWindow(window_.handle()));
    press_key(control(kAddressBoxId), VK_ESCAPE);
    // Closing completes only once the queued messages are pumped, and TearDown then finds no
    // window to destroy.
    pump_messages();
    EXPECT_FALSE(IsWindow(window_.handle()));
}

}  // namespace
}  // namespace qinglan
