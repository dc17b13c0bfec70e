// How long filling the main window's real list view with 10,000 rows takes through the address
// list operations, per row, against the floor: the same list-view messages sent directly
// (insert an empty row, set its text) with the captions already in UTF-16 and the row indexes
// known. Both fills suspend redrawing as a read does. It also counts the list view's paints
// during and after a fill and during a real read through the window, and times a fill without
// the suspension for comparison. scripts/bench.sh runs it under Wine.
//
//   list_view_bench [rows [fills]]      10,000 rows and 9 fills of each kind unless given
#include <windows.h>

#include <commctrl.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lookup/code_page.h"
#include "ui/address_list_view.h"
#include "ui/main_window.h"
#include "ui/win_handles.h"
#include "tests/support/loopback_server.h"

namespace {

using qinglan::AddressListView;
using qinglan::Text;
using Clock = std::chrono::steady_clock;

struct Paints {
    int paint = 0;
    int erase = 0;
    int frame = 0;  // WM_NCPAINT: the border and the scroll bars
};

// Counts the list view's paint messages through a window procedure of its own. (Not with
// SetWindowSubclass: under Wine that costs a server call per message and would swamp the
// figures, so no fill is timed while the counter is in place.)
Paints* counted = nullptr;
WNDPROC list_view_procedure = nullptr;

LRESULT CALLBACK count_paints(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_PAINT) {
        ++counted->paint;
    } else if (message == WM_ERASEBKGND) {
        ++counted->erase;
    } else if (message == WM_NCPAINT) {
        ++counted->frame;
    }
    return CallWindowProcW(list_view_procedure, window, message, wparam, lparam);
}

class PaintCounter {
  public:
    PaintCounter(HWND list_view, Paints& paints) : list_view_(list_view) {
        counted = &paints;
        list_view_procedure = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(list_view, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&count_paints)));
    }
    PaintCounter(const PaintCounter&) = delete;
    PaintCounter& operator=(const PaintCounter&) = delete;
    ~PaintCounter() {
        SetWindowLongPtrW(list_view_, GWLP_WNDPROC,
                          reinterpret_cast<LONG_PTR>(list_view_procedure));
    }

  private:
    HWND list_view_;
};

void pump_messages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// The fill as a read does it once the page is cut up: emptied, then one row added and captioned
// at a time, painted once at the end.
void fill_through_address_list(AddressListView& list, const std::vector<Text>& captions) {
    const qinglan::RedrawSuspension one_repaint(list.handle());
    list.clear_rows();
    for (const Text& caption : captions) {
        list.set_row_caption(list.append_row(), 0, caption);
    }
}

// The same without suspending the redrawing.
void fill_without_suspension(AddressListView& list, const std::vector<Text>& captions) {
    list.clear_rows();
    for (const Text& caption : captions) {
        list.set_row_caption(list.append_row(), 0, caption);
    }
}

// The floor: the list-view messages themselves.
void fill_directly(HWND list_view, std::vector<std::wstring>& captions) {
    const qinglan::RedrawSuspension one_repaint(list_view);
    SendMessageW(list_view, LVM_DELETEALLITEMS, 0, 0);
    wchar_t empty[] = L"";
    for (std::size_t row = 0; row < captions.size(); ++row) {
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(row);
        item.pszText = empty;
        SendMessageW(list_view, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        LVITEMW text{};
        text.iSubItem = 0;
        text.pszText = captions[row].data();
        SendMessageW(list_view, LVM_SETITEMTEXTW, row, reinterpret_cast<LPARAM>(&text));
    }
}

template <typename Fill>
double nanoseconds_per_row(int rows, Fill fill) {
    const auto started = Clock::now();
    fill();
    const auto took = Clock::now() - started;
    return std::chrono::duration<double, std::nano>(took).count() / rows;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool holds(AddressListView& list, const std::vector<Text>& captions) {
    const auto rows = static_cast<std::int32_t>(captions.size());
    return list.row_count() == rows && list.get_row_caption(0) == captions.front() &&
           list.get_row_caption(rows - 1) == captions.back();
}

// A result page of the address service listing `captions`.
std::string result_page(const std::vector<Text>& captions) {
    std::string page = "<html><body><br>\xCF\xC2\xD4\xD8\xB5\xD8\xD6\xB7\xA3\xBA";  // 下载地址：
    for (const Text& caption : captions) {
        page += "<br><a href=\"";
        page += caption.bytes();
        page += "\" target=\"_blank\">x</a>";
    }
    return page + "<td align=left class=\"mn STYLE4\">\r\n</body></html>";
}

void print_paints(const char* what, const Paints& during, const Paints& after) {
    std::printf(
        "  %-34s during: %d WM_PAINT, %d WM_ERASEBKGND, %d WM_NCPAINT; "
        "afterwards: %d, %d, %d\n",
        what, during.paint, during.erase, during.frame, after.paint, after.erase, after.frame);
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    constexpr int kUnsuspendedRows = 200;  // each row costs milliseconds without the suspension

    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES;
    InitCommonControlsEx(&controls);
    CoInitialize(nullptr);  // for the read through the window

    std::vector<Text> captions;
    std::vector<std::wstring> wide_captions;
    for (int row = 0; row < rows; ++row) {
        captions.emplace_back("http://cdn.example/v/" + std::to_string(100000 + row) + ".flv");
        wide_captions.push_back(qinglan::to_wide(captions.back()));
    }
    const std::string page = result_page(captions);
    qinglan::testing::LoopbackServer server = qinglan::testing::LoopbackServer::serving(page);

    qinglan::MainWindow window(
        qinglan::MainWindowOptions{server.origin() + "/parse.php?kw=", false});
    if (!window.create()) {
        std::printf("the main window could not be created\n");
        return 1;
    }
    pump_messages();
    AddressListView& list = window.address_list();
    bool correct = true;

    // The two fills take turns, and which goes first alternates, so that whatever else the
    // machine does hits both alike.
    std::vector<double> through_list;
    std::vector<double> direct;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((round + turn) % 2 == 0) {
                through_list.push_back(
                    nanoseconds_per_row(rows, [&] { fill_through_address_list(list, captions); }));
            } else {
                direct.push_back(nanoseconds_per_row(
                    rows, [&] { fill_directly(list.handle(), wide_captions); }));
            }
            pump_messages();
            correct = correct && holds(list, captions);
        }
    }

    // The paints, counted in fills of their own.
    Paints during_fill;
    Paints after_fill;
    {
        Paints paints;
        const PaintCounter counter(list.handle(), paints);
        fill_through_address_list(list, captions);
        during_fill = paints;
        pump_messages();
        after_fill = {paints.paint - during_fill.paint, paints.erase - during_fill.erase,
                      paints.frame - during_fill.frame};
    }
    const std::vector<Text> few(captions.begin(),
                                captions.begin() + std::min(rows, kUnsuspendedRows));
    Paints during_unsuspended;
    Paints after_unsuspended;
    double unsuspended = 0;
    {
        Paints paints;
        const PaintCounter counter(list.handle(), paints);
        unsuspended = nanoseconds_per_row(static_cast<int>(few.size()),
                                          [&] { fill_without_suspension(list, few); });
        during_unsuspended = paints;
        pump_messages();
        after_unsuspended = {paints.paint - during_unsuspended.paint,
                             paints.erase - during_unsuspended.erase,
                             paints.frame - during_unsuspended.frame};
    }
    // And a real read: the read button, the page from a server on 127.0.0.1 through the
    // Windows HTTP component, the extraction and the fill.
    Paints during_read;
    Paints after_read;
    double read_ms = 0;
    {
        Paints paints;
        const PaintCounter counter(list.handle(), paints);
        SetWindowTextW(GetDlgItem(window.handle(), qinglan::kAddressBoxId), L"v.example/watch");
        const auto started = Clock::now();
        SendMessageW(GetDlgItem(window.handle(), qinglan::kReadButtonId), BM_CLICK, 0, 0);
        read_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        during_read = paints;
        pump_messages();
        after_read = {paints.paint - during_read.paint, paints.erase - during_read.erase,
                      paints.frame - during_read.frame};
        correct = correct && holds(list, captions);
    }

    const double ours = median(through_list);
    const double floor = median(direct);
    std::printf("List view under Wine, %d rows, median of %d fills each (microseconds per row):\n",
                rows, rounds);
    std::printf("  through the address list       %8.2f\n", ours / 1000);
    std::printf("  list-view messages directly    %8.2f   (the floor)\n", floor / 1000);
    std::printf("  ratio                          %8.2fx  (goal: within 1.3x)\n", ours / floor);
    std::printf("  without suspending the redraw  %8.2f   (%zu rows, for comparison)\n",
                unsuspended / 1000, few.size());
    std::printf(
        "  a read through the window      %8.2f   (%.0f ms for the page of %zu bytes, "
        "fetch and extraction included)\n",
        read_ms * 1000 / rows, read_ms, page.size());
    std::printf("Paint messages of the list view:\n");
    print_paints("a fill through the address list", during_fill, after_fill);
    print_paints("a fill without the suspension", during_unsuspended, after_unsuspended);
    print_paints("a read through the window", during_read, after_read);
    const bool one_repaint = during_fill.paint == 0 && after_fill.paint <= 2 &&
                             during_read.paint == 0 && after_read.paint <= 2;
    std::printf("Goals: within 1.3x of the floor: %s. No repaint per row: %s.\n",
                ours <= 1.3 * floor ? "met" : "MISSED", one_repaint ? "met" : "MISSED");
    if (!correct) {
        std::printf("The list did not hold the rows it was given.\n");
    }
    DestroyWindow(window.handle());
    CoUninitialize();
    return correct ? 0 : 1;
}
