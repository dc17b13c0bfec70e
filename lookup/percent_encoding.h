// Percent-encoding, both ways. Encoding escapes selected bytes: each byte for which the predicate
// holds is written as "%" and two capital hex digits, every other byte as it stands. Used for
// addresses on the wire and in result pages, where only the bytes that would break them are
// escaped. Decoding takes every valid escape once and leaves any other '%' as it stands, as a
// user's text may hold one ("100%").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lookup/hex.h"

namespace qinglan {

template <typename MustEscape>
std::string percent_encode_if(std::string_view bytes, MustEscape must_escape) {
    std::string encoded;
    encoded.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (must_escape(byte)) {
            encoded += '%';
            append_hex_byte(encoded, byte, HexLetters::upper);
        } else {
            encoded += c;
        }
    }
    return encoded;
}

// The byte that the escape starting at `at` in `text` stands for ("%2F": '/'); nothing when no
// valid escape starts there (not a '%', or not two hex digits after it).
inline std::optional<char> percent_escaped_byte(std::string_view text, std::size_t at) {
    if (at + 2 >= text.size() || text[at] != '%') {
        return std::nullopt;
    }
    const int high = hex_digit_value(text[at + 1]);
    const int low = hex_digit_value(text[at + 2]);
    if (high < 0 || low < 0) {
        return std::nullopt;
    }
    return static_cast<char>(high * 16 + low);
}

// Decodes every valid escape once; a '%' not followed by two hex digits stays as it is.
inline std::string percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (const std::optional<char> byte = percent_escaped_byte(text, i)) {
            decoded += *byte;
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

}  // namespace qinglan
