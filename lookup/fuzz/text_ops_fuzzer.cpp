// Checks the text operations, their forms on views, and the extraction built on them, against the
// plain models of text_models.h. Any input on which an operation and its model disagree aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/address_extraction.h"
#include "lookup/fuzz/text_models.h"
#include "lookup/tests/memory_address_list.h"
#include "lookup/tests/text_view_checks.h"

namespace {

using namespace qinglan::models;
using qinglan::Text;
using qinglan::TextView;
using qinglan::testing::lies_inside;

// ---- Inputs built from bytes and the page's markers, so that matches are common.

const char* const kTokens[] = {
    "<a",
    "<a href=\"",
    "\" target=\"_blank\"",
    "<br>\xCF\xC2\xD4\xD8\xB5\xD8\xD6\xB7\xA3\xBA",  // "<br>下载地址："
    "<td align=left class=\"mn STYLE4\">\r",
    "\xCF\xC2",
};
// Single bytes that reach the edge cases: letters at both ends of the case fold, the quote, space
// and carriage return of the markers, bytes of 0x80 and above that make the next byte a trail
// byte, and the zero byte that cuts a text short.
const char kBytes[] = {'<', 'a', 'A', 'Z', 'z', '"', ' ', '\r', '\x80', '\xCF', '\xFF', '\0'};

// Builds a string of at most `max_parts` parts, each a whole token, one arbitrary byte, or one of
// kBytes. It stops early when the input runs out, so it may hold fewer parts, or none.
std::string consume_bytes(FuzzedDataProvider& input, std::size_t max_parts) {
    std::string bytes;
    const std::size_t parts = input.ConsumeIntegralInRange<std::size_t>(0, max_parts);
    for (std::size_t i = 0; i < parts && input.remaining_bytes() > 0; ++i) {
        // Selectors 2 and 3 both take the default branch, so a byte from kBytes is chosen twice as
        // often as an arbitrary byte.
        switch (input.ConsumeIntegralInRange(0, 3)) {
            case 0:
                bytes +=
                    kTokens[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kTokens) - 1)];
                break;
            case 1:
                bytes += static_cast<char>(input.ConsumeIntegral<std::uint8_t>());
                break;
            default:
                bytes +=
                    kBytes[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kBytes) - 1)];
                break;
        }
    }
    return bytes;
}

// Half the time this gives a 32-bit extreme. Otherwise it gives a position from -2 to length + 2,
// so both ends of the text and just past them are tried: for length 5, from -2 to 7.
std::int32_t consume_position(FuzzedDataProvider& input, std::size_t length) {
    constexpr std::int32_t kExtremes[] = {std::numeric_limits<std::int32_t>::min(), -1, 0,
                                          std::numeric_limits<std::int32_t>::max()};
    if (input.ConsumeBool()) {
        return kExtremes[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kExtremes) - 1)];
    }
    return input.ConsumeIntegralInRange<std::int32_t>(-2, static_cast<std::int32_t>(length) + 2);
}

// Positions for the view forms, which take 64-bit ones: around the text, and the extremes of
// both widths, where a careless sum of positions would overflow.
std::int64_t consume_position64(FuzzedDataProvider& input, std::size_t length) {
    constexpr std::int64_t kExtremes[] = {
        std::numeric_limits<std::int64_t>::min(),
        std::int64_t{std::numeric_limits<std::int32_t>::min()} - 1,
        -1,
        0,
        std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1,
        std::numeric_limits<std::int64_t>::max(),
    };
    if (input.ConsumeBool()) {
        return kExtremes[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kExtremes) - 1)];
    }
    return input.ConsumeIntegralInRange<std::int64_t>(-2, static_cast<std::int64_t>(length) + 2);
}

// The operation's name goes to stderr before the abort, so a crash report shows which check
// failed.
[[noreturn]] void disagree(const char* operation) {
    std::fprintf(stderr, "%s disagrees with its model\n", operation);
    std::abort();
}

void expect(bool agrees, const char* operation) {
    if (!agrees) {
        disagree(operation);
    }
}

// The view forms on a part of the first input: they must take the part as a text of its own,
// counting its characters from its first byte, and give parts of it, not copies.
void check_views(FuzzedDataProvider& input, std::string_view raw_first, const Text& second,
                 const Text& third) {
    using namespace qinglan;
    // The view is built on the raw bytes, zeros included, yet its text must stop at the first zero
    // byte, as model_text does.
    const TextView whole(raw_first);
    const std::string a = model_text(raw_first);
    expect(whole.bytes() == a, "TextView");
    // Positions are drawn around the cut text's length, not the raw length, so they fall on and
    // just outside the text the operations see.
    const std::int64_t start = consume_position64(input, a.size());
    const std::int64_t count = consume_position64(input, a.size());
    const TextView part = mid_text(whole, start, count);
    const std::string p = model_mid(a, start, count);
    // An empty result is exempt from lies_inside: only a part with bytes is required to point into
    // `whole`.
    expect(part.bytes() == p && (part.empty() || lies_inside(part, whole)), "mid_text on a view");
    expect(length_of_text(part) == static_cast<std::int64_t>(p.size()), "length_of_text on a view");

    const std::string b(second.bytes());
    const std::string c(third.bytes());
    // The position must count from the part's first byte, so it is checked against the model run
    // on `p` alone.
    expect(find_in_text(part, second) == model_find(p, b), "find_in_text on a view");
    const TextViewArray pieces = split_on(part, second);
    const std::vector<std::string> expected_pieces = model_split(p, b);
    expect(pieces.size() == expected_pieces.size(), "split_on on a view");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Every piece must both match the model and lie inside `part`; a copy with equal bytes
        // would fail here.
        expect(pieces[i].bytes() == expected_pieces[i] && lies_inside(pieces[i], part),
               "split_on on a view");
    }
    const TextView between = text_between(part, second, third);
    expect(between.bytes() == model_between(p, b, c) &&
               (between.empty() || lies_inside(between, part)),
           "text_between on a view");

    // Once the fuzz data runs out, FuzzedDataProvider returns the bottom of each range, so the
    // positions above are then -2 and `part` is empty.
    testing::MemoryAddressList list;
    fill_address_list(part, list);
    const std::vector<std::string> rows = model_rows(p);
    expect(list.rows.size() == rows.size(), "fill_address_list on a view");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        expect(list.rows[i].bytes() == rows[i], "fill_address_list on a view");
    }
}

}  // namespace

// Three inputs are drawn in a fixed order: the first of up to 48 parts, then two of up to 4 parts
// each. The short ones are used as delimiters and markers, so they match often.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qinglan;
    FuzzedDataProvider input(data, size);
    const std::string raw_first = consume_bytes(input, 48);
    const std::string raw_second = consume_bytes(input, 4);
    const std::string raw_third = consume_bytes(input, 4);

    const Text first(raw_first);
    const Text second(raw_second);
    const Text third(raw_third);
    const std::string a = model_text(raw_first);
    const std::string b = model_text(raw_second);
    const std::string c = model_text(raw_third);
    // A Text made from a std::string stops at its first zero byte, as model_text does: "a\0b"
    // gives "a".
    expect(first.bytes() == a && second.bytes() == b && third.bytes() == c, "Text");
    // Built from a C string, the text must cut at the same place as the std::string form.
    expect(Text(raw_first.c_str()).bytes() == a, "Text from a C string");
    expect(bytes_to_text(Bytes(raw_first.begin(), raw_first.end())).bytes() == a, "bytes_to_text");
    expect(length_of_text(first) == static_cast<std::int32_t>(a.size()), "length_of_text");

    expect(find_in_text(first, second) == model_find(a, b), "find_in_text");
    expect(find_in_text(first, "<a") == model_find(a, "<a"), "find_in_text");

    const std::int32_t start = consume_position(input, a.size());
    const std::int32_t count = consume_position(input, a.size());
    // The model gives nothing for a start below 1 or past the end, or for a count of 0 or less.
    // Otherwise it clips at the end: for "abcde", start 4 and count 9 give "de".
    expect(mid_text(first, start, count).bytes() == model_mid(a, start, count), "mid_text");
    expect(left_text(first, count).bytes() == model_left(a, count), "left_text");
    expect(lower_text(first).bytes() == model_lower(a), "lower_text");
    expect(join_texts(first, second).bytes() == a + b, "join_texts");
    expect(compare_texts(first, second) == model_compare(a, b), "compare_texts");
    // A text compared with itself must give 0, whatever it holds.
    expect(compare_texts(first, first) == 0, "compare_texts");

    // Compares piece by piece, so an extra, missing or changed piece shows as a disagreement.
    const auto split_agrees = [](const Text& text, const Text& delimiter) {
        const TextArray pieces = split_on(text, delimiter);
        const std::vector<std::string> expected =
            model_split(std::string(text.bytes()), std::string(delimiter.bytes()));
        if (pieces.size() != expected.size()) {
            return false;
        }
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (pieces[i].bytes() != expected[i]) {
                return false;
            }
        }
        return true;
    };
    expect(split_agrees(first, second), "split_on");
    expect(split_agrees(first, "<a"), "split_on");

    expect(text_between(first, second, third).bytes() == model_between(a, b, c), "text_between");
    // These are the same page markers as kFrontMarker and kBackMarker, so `block` is what the
    // extraction would take from a page like `first`.
    const std::string front = kTokens[3];
    const std::string back = kTokens[4];
    const Text block = text_between(first, front, back);
    expect(block.bytes() == model_between(a, front, back), "text_between");

    testing::MemoryAddressList list;
    // The stale row must be gone afterwards; if it were kept, the row count would not match the
    // model's.
    list.rows = {"row of an earlier read"};
    fill_address_list(first, list);
    const std::vector<std::string> rows = model_rows(a);
    expect(list.rows.size() == rows.size(), "fill_address_list");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        expect(list.rows[i].bytes() == rows[i], "fill_address_list");
    }
    // The list is emptied first, then each row is added and captioned in turn.
    expect(list.calls.size() == 1 + 2 * rows.size() && list.calls.front() == "clear_rows",
           "fill_address_list");
    // The order of calls is fixed: "clear_rows" at index 0, then "append_row" at 1 + 2i and
    // "set_row_caption i 0" at 2 + 2i. Two rows give five calls in all.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        expect(list.calls[1 + 2 * i] == "append_row" &&
                   list.calls[2 + 2 * i] == "set_row_caption " + std::to_string(i) + " 0",
               "fill_address_list");
    }

    // The whole extraction from a body that may hold zero bytes: the first input, which stops
    // at its first zero byte, with the markers around it so that its block is often found.
    const std::string body_bytes = front + raw_first + back + raw_second;
    testing::MemoryAddressList extracted;
    extracted.rows = {"row of an earlier read"};
    // A zero byte in `raw_first` cuts the body there, so the back marker is lost. The block is
    // then empty and no rows come out, on both sides of the check.
    extract_addresses(Bytes(body_bytes.begin(), body_bytes.end()), extracted);
    const std::vector<std::string> extracted_rows = model_read(body_bytes);
    expect(extracted.rows.size() == extracted_rows.size(), "extract_addresses");
    for (std::size_t i = 0; i < extracted_rows.size(); ++i) {
        expect(extracted.rows[i].bytes() == extracted_rows[i], "extract_addresses");
    }
    // Here only the number of calls is checked, not their order.
    expect(extracted.calls.size() == 1 + 2 * extracted_rows.size(), "extract_addresses");

    // The views run last, on whatever input remains, so the inputs drawn above are the same
    // whatever check_views draws.
    check_views(input, raw_first, second, third);
    return 0;
}
