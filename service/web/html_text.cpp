/*
 * Escapes text for HTML one UTF-8 character at a time. utf8_length decodes and checks the
 * character at the front of the input. html_text then turns the five markup characters into
 * references, leaves out those is_dropped names, and copies every other character as its own
 * bytes.
 */
#include "service/web/html_text.h"

#include <cstdint>

namespace qinglan::service {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 character at the start of `bytes`, or 0.
std::size_t utf8_length(std::string_view bytes, char32_t& code) {
    // The caller guarantees that `bytes` is not empty; html_text only calls this while text
    // remains.
    const auto lead = static_cast<unsigned char>(bytes[0]);
    // The lead byte alone fixes the length. A continuation byte, 0xC0, 0xC1 or anything from 0xF5
    // up never starts a character, and a character cut off by the end of the input also gives 0.
    const std::size_t length = lead < 0x80                    ? 1
                               : lead >= 0xC2 && lead <= 0xDF ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0 || bytes.size() < length) {
        return 0;
    }
    // The mask keeps the lead's payload bits, 0x1F for two bytes down to 0x07 for four. For C3 A9
    // that gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    code = length == 1 ? lead : static_cast<char32_t>(lead & (0x7F >> length));
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (next & 0x3F);
    }
    // Two-byte overlongs are already refused by the lead range. E0 80 80 decodes to 0 here and is
    // refused as overlong.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return overlong || surrogate || code > 0x10FFFF ? 0 : length;
}

// Carriage return is dropped along with the other C0 controls, and so are DEL and the whole C1
// range.
bool is_dropped(char32_t code) {
    return (code < 0x20 && code != '\t' && code != '\n') || code == 0x7F ||
           (code >= 0x80 && code < 0xA0) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string html_text(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    while (!text.empty()) {
        char32_t code = 0;
        const std::size_t length = utf8_length(text, code);
        // Only one byte is skipped before decoding resumes. A three-byte sequence cut off after
        // two bytes at the end therefore gives two kReplacement.
        if (length == 0) {
            safe += kReplacement;
            text.remove_prefix(1);
            continue;
        }
        switch (code) {
            case '&':
                safe += "&amp;";
                break;
            case '<':
                safe += "&lt;";
                break;
            case '>':
                safe += "&gt;";
                break;
            case '"':
                safe += "&quot;";
                break;
            case '\'':
                safe += "&#39;";
                break;
            default:
                if (!is_dropped(code)) {
                    // A kept character is copied as its original bytes, which utf8_length has
                    // already checked.
                    safe += text.substr(0, length);
                }
        }
        text.remove_prefix(length);
    }
    return safe;
}

}  // namespace qinglan::service
