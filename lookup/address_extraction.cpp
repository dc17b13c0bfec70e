#include "lookup/address_extraction.h"

#include "lookup/service_hosts.h"

namespace qinglan {
namespace {

// The page layout of the address service, in code page 936.
// "<br>下载地址：" — the line that opens the block of download addresses.
constexpr TextView kFrontMarker{"<br>\xCF\xC2\xD4\xD8\xB5\xD8\xD6\xB7\xA3\xBA"};
// The table cell that follows the block, with the carriage return that ends its line.
constexpr TextView kBackMarker{"<td align=left class=\"mn STYLE4\">\r"};
constexpr TextView kAnchorDelimiter{"<a"};
constexpr TextView kAddressStartMarker{"<a href=\""};
constexpr TextView kAddressEndMarker{"\" target=\"_blank\""};

}  // namespace

Text service_base_address() {
    return join_texts(join_texts("http://", kAddressServiceHost), "/parse.php?kw=");
}

void read_addresses(const Text& watch_address, AddressList& list) {
    read_addresses_from(service_base_address(), watch_address, list);
}

void read_addresses_from(const Text& service_base, const Text& watch_address, AddressList& list,
                         const FetchLimits& limits) {
    Text request_address = join_texts(service_base, watch_address);
    extract_addresses(fetch_page(request_address, limits), list);
}

void extract_addresses(const Bytes& body, AddressList& list) {
    // The page and its block are views into the body: a result page may be megabytes long, and
    // copying it would cost more than finding its anchors. Only the captions are copied.
    const TextView page = bytes_to_text_view(body);
    fill_address_list(text_between(page, kFrontMarker, kBackMarker), list);
}

TextView text_between(TextView whole, TextView front, TextView back) {
    // 64-bit, so that a front text found near the end of a large page plus its length, or a
    // missing one (-1), cannot overflow.
    const std::int64_t whole_length = length_of_text(whole);
    const std::int64_t front_at = find_in_text(whole, front);
    const std::int64_t rest_start = front_at + length_of_text(front);
    const TextView rest = mid_text(whole, rest_start, whole_length);
    const std::int64_t back_at = find_in_text(rest, back);
    return mid_text(rest, 1, back_at - 1);
}

Text text_between(const Text& whole, const Text& front, const Text& back) {
    return Text(text_between(TextView(whole), TextView(front), TextView(back)));
}

void fill_address_list(TextView block, AddressList& list) {
    list.clear_rows();
    // The pieces are disjoint parts of the block, so searching each of them below reads the
    // block once more in all.
    const TextViewArray pieces = split_on(block, kAnchorDelimiter);
    // The text before the first "<a" is no anchor.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::int32_t row = list.append_row();
        const TextView caption = text_between(pieces[i], kAddressStartMarker, kAddressEndMarker);
        list.set_row_caption(row, 0, Text(caption));
    }
}

void fill_address_list(const Text& block, AddressList& list) {
    fill_address_list(TextView(block), list);
}

}  // namespace qinglan
