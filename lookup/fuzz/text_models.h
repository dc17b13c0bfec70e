// Plain models of the text operations and of the extraction, for the fuzzers to check the real
// ones against: written on std::string for plainness rather than speed, character starts found by
// walking the text one character at a time, positions counted the way the operations' contracts
// say, and the extraction composed of those models step by step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qinglan::models {

// The page layout of the address service, in code page 936.
inline const std::string kFrontMarker =
    "<br>\xCF\xC2\xD4\xD8\xB5\xD8\xD6\xB7\xA3\xBA";  // "<br>下载地址："
inline const std::string kBackMarker = "<td align=left class=\"mn STYLE4\">\r";

inline bool is_lead(char byte) {
    return static_cast<unsigned char>(byte) >= 0x80;
}

inline std::string model_text(std::string_view bytes) {
    const std::size_t zero = bytes.find('\0');
    return std::string(zero == std::string_view::npos ? bytes : bytes.substr(0, zero));
}

// The 1-based position of the first `sought` that starts a character, or -1; an empty `sought`
// is found at 1 in any text but the empty one.
inline std::int64_t model_find(const std::string& searched, const std::string& sought) {
    if (sought.empty()) {
        return searched.empty() ? -1 : 1;
    }
    for (std::size_t i = 0; i < searched.size(); i += is_lead(searched[i]) ? 2 : 1) {
        if (searched.compare(i, sought.size(), sought) == 0) {
            return static_cast<std::int64_t>(i) + 1;
        }
    }
    return -1;
}

inline std::string model_mid(const std::string& text, std::int64_t start, std::int64_t count) {
    const auto length = static_cast<std::int64_t>(text.size());
    if (start < 1 || start > length || count <= 0) {
        return {};
    }
    std::string taken;
    // Counted from `start`, so that no sum of the two can overflow.
    for (std::int64_t i = start; i <= length && i - start < count; ++i) {
        taken += text[static_cast<std::size_t>(i - 1)];
    }
    return taken;
}

inline std::string model_left(const std::string& text, std::int64_t count) {
    return count <= 0 ? std::string() : model_mid(text, 1, count);
}

inline std::string model_lower(const std::string& text) {
    std::string lowered = text;
    for (std::size_t i = 0; i < lowered.size(); i += is_lead(lowered[i]) ? 2 : 1) {
        if (lowered[i] >= 'A' && lowered[i] <= 'Z') {
            lowered[i] = static_cast<char>(lowered[i] - 'A' + 'a');
        }
    }
    return lowered;
}

// Walks the text character by character; a delimiter at a character start ends a piece and
// the character after it starts the next one.
inline std::vector<std::string> model_split(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    if (text.empty()) {
        return pieces;
    }
    if (delimiter.empty()) {
        return {text};
    }
    std::size_t piece_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, delimiter.size(), delimiter) == 0) {
            pieces.push_back(text.substr(piece_start, i - piece_start));
            i += delimiter.size();
            piece_start = i;
        } else {
            i += is_lead(text[i]) ? 2 : 1;
        }
    }
    if (piece_start < text.size()) {
        pieces.push_back(text.substr(piece_start));
    }
    return pieces;
}

inline int model_compare(const std::string& first, const std::string& second) {
    for (std::size_t i = 0; i < first.size() && i < second.size(); ++i) {
        const auto a = static_cast<unsigned char>(first[i]);
        const auto b = static_cast<unsigned char>(second[i]);
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    return first.size() == second.size() ? 0 : (first.size() < second.size() ? -1 : 1);
}

// The extraction's text_between, step by step on the models.
inline std::string model_between(const std::string& whole, const std::string& front,
                                 const std::string& back) {
    const auto whole_length = static_cast<std::int64_t>(whole.size());
    const std::int64_t start = model_find(whole, front) + static_cast<std::int64_t>(front.size());
    const std::string rest = model_mid(whole, start, whole_length);
    return model_mid(rest, 1, model_find(rest, back) - 1);
}

// One row per piece after the first "<a", captioned with what follows ` href="`.
inline std::vector<std::string> model_rows(const std::string& block) {
    const std::vector<std::string> pieces = model_split(block, "<a");
    std::vector<std::string> rows;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        rows.push_back(model_between(pieces[i], "<a href=\"", "\" target=\"_blank\""));
    }
    return rows;
}

// The rows of a whole read: the body up to its first zero byte, its block between the markers,
// and the block's rows.
inline std::vector<std::string> model_read(std::string_view body) {
    return model_rows(model_between(model_text(body), kFrontMarker, kBackMarker));
}

}  // namespace qinglan::models
