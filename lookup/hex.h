// Hex digits, written and read in one place for the tool and the service alike: the bytes of
// digests and tokens, escapes in addresses and log lines, numbers in entity tags.
#pragma once

#include <charconv>
#include <cstdint>
#include <span>
#include <string>

namespace qinglan {

enum class HexLetters { lower, upper };

// Appends the two hex digits of `byte`: capitals where percent-encoding writes them, small
// letters everywhere else.
inline void append_hex_byte(std::string& text, unsigned char byte,
                            HexLetters letters = HexLetters::lower) {
    const char* const digits =
        letters == HexLetters::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
}

// Two small hex digits for each byte.
inline std::string hex_bytes(std::span<const unsigned char> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        append_hex_byte(text, byte);
    }
    return text;
}

// The number in small hex digits, without leading zeros ("0" for zero).
inline std::string hex_number(std::uint64_t number) {
    char digits[16];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof(digits), number, 16);
    return std::string(digits, written.ptr);
}

// The value of a hex digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace qinglan
