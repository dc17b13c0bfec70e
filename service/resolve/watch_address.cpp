#include "service/resolve/watch_address.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "lookup/percent_encoding.h"
#include "service/ascii.h"
#include "service/whole_url.h"

namespace qinglan::service {
namespace {

bool is_ascii_alpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Blanks that users paste around an address, raw or as the HTTP client escaped them.
constexpr std::array<std::string_view, 8> kBlanks = {" ",   "\t",  "\r",  "\n",
                                                     "%20", "%09", "%0D", "%0A"};

std::string_view trim_blanks(std::string_view text) {
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        for (const std::string_view blank : kBlanks) {
            if (starts_with_ignoring_case(text, blank)) {
                text.remove_prefix(blank.size());
                trimmed = true;
            }
            if (text.size() >= blank.size() &&
                starts_with_ignoring_case(text.substr(text.size() - blank.size()), blank)) {
                text.remove_suffix(blank.size());
                trimmed = true;
            }
        }
    }
    return text;
}

// The length of a leading "scheme:" (RFC 3986: a letter, then letters, digits, + - .), without
// the colon; 0 when the text does not start with one.
std::size_t scheme_length(std::string_view text) {
    if (text.empty() || !is_ascii_alpha(text[0])) {
        return 0;
    }
    std::size_t i = 1;
    while (i < text.size() && (is_ascii_alpha(text[i]) || is_ascii_digit(text[i]) ||
                               text[i] == '+' || text[i] == '-' || text[i] == '.')) {
        ++i;
    }
    return (i < text.size() && text[i] == ':') ? i : 0;
}

// "host:8080/x" or "host:" — what follows the colon is a port, so the text has no scheme.
bool colon_starts_port(std::string_view after_colon) {
    for (const char c : after_colon) {
        if (c == '/' || c == '?' || c == '#') {
            return true;
        }
        if (!is_ascii_digit(c)) {
            return false;
        }
    }
    return true;
}

bool must_be_escaped(unsigned char byte) {
    static constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
    return byte < 0x20 || byte >= 0x7F || kUnsafe.find(static_cast<char>(byte)) != kUnsafe.npos;
}

// ---- share text: the first web address in whatever was pasted ----

bool is_blank_byte(unsigned char byte) {
    return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n' || byte == '\f' ||
           byte == '\v';
}

// The code point of the UTF-8 character that `bytes` starts with and its length; nothing when
// they start with no valid one (code-page-936 text, say).
std::optional<std::pair<char32_t, std::size_t>> utf8_character(std::string_view bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    const auto lead = static_cast<unsigned char>(bytes[0]);
    const std::size_t length = lead >= 0xF0 && lead <= 0xF4   ? 4
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xC2 && lead <= 0xDF ? 2
                                                              : 0;
    if (length == 0 || bytes.size() < length) {
        return std::nullopt;
    }
    auto code = static_cast<char32_t>(lead & (0x7F >> length));
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        code = (code << 6) | (next & 0x3F);
    }
    return std::pair{code, length};
}

// The characters that end an address in running text besides ASCII blanks: the no-break and
// ideographic spaces, general punctuation (“”‘’…—), CJK punctuation (。、【】「」《》), the
// full-width forms (，！？：；（）) and the vertical and small forms.
bool ends_address(char32_t code) {
    return code == 0xA0 || (code >= 0x2000 && code <= 0x206F) ||
           (code >= 0x3000 && code <= 0x303F) || (code >= 0xFE10 && code <= 0xFE6F) ||
           (code >= 0xFF00 && code <= 0xFF65);
}

// Code page 936's punctuation: its rows A1 (、。“”【】…) and A3 (the full-width ASCII forms).
bool is_gbk_punctuation(unsigned char lead, unsigned char trail) {
    return (lead == 0xA1 || lead == 0xA3) && trail >= 0xA1 && trail <= 0xFE;
}

// The bytes of `text` from `at` on, each "%XX" taken as the byte it stands for: at most `most`.
std::string bytes_at(std::string_view text, std::size_t at, std::size_t most,
                     std::size_t& consumed) {
    std::string bytes;
    consumed = 0;
    while (bytes.size() < most && at + consumed < text.size()) {
        const std::size_t i = at + consumed;
        if (const std::optional<char> byte = percent_escaped_byte(text, i)) {
            bytes += *byte;
            consumed += 3;
        } else {
            bytes += text[i];
            consumed += 1;
        }
    }
    return bytes;
}

// Where the address that starts at `start` ends in running text: at a blank (raw or escaped),
// at a character outside ASCII that came raw (the text around an address, which addresses
// themselves carry escaped), and at punctuation of Chinese text, raw or escaped, in UTF-8 or
// code page 936. An escaped letter outside ASCII belongs to the address (a path in Chinese).
// In a value that was decoded as a whole, what is escaped still is the address's own.
std::size_t address_end(std::string_view text, std::size_t start, bool decoded) {
    std::size_t at = start;
    while (at < text.size()) {
        const bool escaped = percent_escaped_byte(text, at).has_value();
        if (escaped && decoded) {
            at += 3;
            continue;
        }
        std::size_t consumed = 0;
        const std::string next = bytes_at(text, at, 4, consumed);
        const auto byte = static_cast<unsigned char>(next[0]);
        const std::size_t unit = escaped ? 3 : 1;
        if (is_blank_byte(byte)) {
            return at;
        }
        if (byte < 0x80) {
            at += unit;
            continue;
        }
        const auto character = utf8_character(next);
        if (character && (!escaped || ends_address(character->first))) {
            return at;
        }
        if (!character && next.size() > 1 &&
            is_gbk_punctuation(byte, static_cast<unsigned char>(next[1]))) {
            return at;
        }
        // A character that continues the address: all of its bytes, as one unit.
        std::size_t skipped = 0;
        bytes_at(text, at, character ? character->second : 1, skipped);
        at += skipped;
    }
    return at;
}

// Drops what ends a sentence after an address ("…/a." "(…/a)") but not its own brackets.
std::size_t without_trailing_punctuation(std::string_view address) {
    std::size_t end = address.size();
    while (end > 0) {
        const char last = address[end - 1];
        const std::string_view kept = address.substr(0, end);
        if (std::string_view(".,;:!?'\"").find(last) != std::string_view::npos ||
            (last == ')' && std::count(kept.begin(), kept.end(), '(') <
                                std::count(kept.begin(), kept.end(), ')'))) {
            --end;
        } else {
            break;
        }
    }
    return end;
}

// The first "http://" or "https://" (any case) followed by a host, and the address from there.
std::optional<std::string> first_web_address(std::string_view text, bool decoded) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::size_t scheme = 0;
        if (starts_with_ignoring_case(text.substr(at), "http://")) {
            scheme = 7;
        } else if (starts_with_ignoring_case(text.substr(at), "https://")) {
            scheme = 8;
        } else {
            continue;
        }
        const std::size_t host = at + scheme;
        if (host >= text.size() ||
            !(is_ascii_alpha(text[host]) || is_ascii_digit(text[host]) || text[host] == '[')) {
            continue;
        }
        const std::string_view address = text.substr(at, address_end(text, host, decoded) - at);
        return std::string(address.substr(0, without_trailing_punctuation(address)));
    }
    return std::nullopt;
}

// Whether the text, holding no web address, is an address all the same, as a user types one
// ("v.example.com/x", "localhost:8080", "ftp://…", which is refused as such): an ASCII start,
// no blank and no raw UTF-8 character in it. Anything else is text without an address.
bool is_lone_address(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::size_t consumed = 0;
        const auto byte = static_cast<unsigned char>(bytes_at(text, at, 1, consumed)[0]);
        if (is_blank_byte(byte) || (at == 0 && byte >= 0x80) ||
            (consumed == 1 && utf8_character(text.substr(at)))) {
            return false;
        }
        at += consumed - 1;
    }
    return true;
}

// A value that a browser's form or a script encoded as a whole: its "://" comes escaped and
// none comes raw. Form encoding writes a space as '+'.
bool is_encoded_as_whole(std::string_view value) {
    const bool raw = value.find("://") != std::string_view::npos;
    std::string lower(value);
    for (char& c : lower) {
        c = ascii_lower(c);
    }
    return !raw && (lower.find("%3a%2f%2f") != std::string::npos || lower.starts_with("http%3a") ||
                    lower.starts_with("https%3a"));
}

// The port that an address of `scheme` names when it names none.
std::optional<std::uint16_t> default_port_of(std::string_view scheme) {
    if (scheme == "http") {
        return 80;
    }
    if (scheme == "https") {
        return 443;
    }
    return std::nullopt;
}

std::string form_decode(std::string_view value) {
    std::string spaced(value);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return percent_decode(spaced);
}

}  // namespace

RequestTarget split_request_target(std::string_view target) {
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) {
        return {target, {}};
    }
    return {target.substr(0, question), target.substr(question + 1)};
}

std::optional<std::string_view> raw_kw_value(std::string_view query) {
    constexpr std::string_view kKey = "kw=";
    for (std::size_t at = 0; at <= query.size();) {
        if (query.substr(at, kKey.size()) == kKey) {
            return query.substr(at + kKey.size());
        }
        const std::size_t amp = query.find('&', at);
        if (amp == std::string_view::npos) {
            break;
        }
        at = amp + 1;
    }
    return std::nullopt;
}

std::string escape_for_url(std::string_view text) {
    return percent_encode_if(text, must_be_escaped);
}

std::string kw_text(std::string_view raw_kw) {
    return is_encoded_as_whole(raw_kw) ? form_decode(raw_kw) : percent_decode(raw_kw);
}

WatchAddress normalise_watch_address(std::string_view raw_kw) {
    std::string value(trim_blanks(raw_kw));
    const bool decoded = is_encoded_as_whole(value);
    if (decoded) {
        value = std::string(trim_blanks(form_decode(value)));
    }
    if (std::optional<std::string> found = first_web_address(value, decoded)) {
        value = std::move(*found);
    } else if (!is_lone_address(value)) {
        return {{}, AddressProblem::empty};
    }
    if (value.empty()) {
        return {{}, AddressProblem::empty};
    }
    const std::size_t scheme = scheme_length(value);
    if (scheme > 0) {
        std::string name = value.substr(0, scheme);
        for (char& c : name) {
            c = ascii_lower(c);
        }
        const std::string_view after_colon = std::string_view(value).substr(scheme + 1);
        if (name == "http" || name == "https") {
            value = name + ":" + std::string(after_colon);
        } else if (after_colon.substr(0, 2) == "//" || !colon_starts_port(after_colon)) {
            return {{}, AddressProblem::not_http};
        } else {
            value = "http://" + value;
        }
    } else if (value.substr(0, 2) == "//") {
        value = "http:" + value;
    } else {
        value = "http://" + value;
    }
    return {escape_for_url(value), AddressProblem::none};
}

std::string page_key(std::string_view url) {
    url = url.substr(0, url.find('#'));
    const std::optional<WebAddress> address = parse_web_address(url);
    if (!address) {
        return std::string(url);
    }
    const std::optional<std::uint16_t> default_port = default_port_of(address->scheme);
    std::string key = address->scheme + "://";
    // The user information's case is kept: only the host's cannot change the answer.
    if (address->userinfo) {
        key += std::string(*address->userinfo) + "@";
    }
    key += address->written_host;
    if (address->port && address->port != default_port) {
        key += ":" + std::to_string(*address->port);
    }
    if (!address->rest.starts_with('/')) {
        key += '/';
    }
    return key + std::string(address->rest);
}

}  // namespace qinglan::service
