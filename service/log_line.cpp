/*
 * Makes text fit for a log line and writes such lines to standard error. log_text escapes and
 * shortens bytes, utc_now gives the timestamp, and write_log_line adds the line feed before
 * handing the text to write_log_lines, which keeps calling write until every byte is out.
 */
#include "service/log_line.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "lookup/hex.h"

namespace qinglan::service {
namespace {

// Bytes shown before a text is cut: 3000 bytes give 1024 escaped ones followed by "...(3000
// bytes)".
constexpr std::size_t kLoggedBytes = 1024;

}  // namespace

std::string log_text(std::string_view bytes) {
    std::string text;
    const std::size_t shown = std::min(bytes.size(), kLoggedBytes);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        // Quotes and backslashes are escaped too, so the output holds no raw quote or backslash.
        if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') {
            text += "\\x";
            append_hex_byte(text, byte);
        } else {
            text += static_cast<char>(byte);
        }
    }
    if (shown < bytes.size()) {
        text += "...(" + std::to_string(bytes.size()) + " bytes)";
    }
    return text;
}

std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The milliseconds within the current second, taken from the same `now` as `seconds` so that
    // both agree.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[96];
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min, parts.tm_sec, static_cast<int>(millis));
    return buffer;
}

void write_log_line(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    write_log_lines(whole);
}

void write_log_lines(std::string_view lines) {
    std::string_view rest = lines;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        // A short write leaves the rest for the next round. EINTR retries, while any other error
        // or a zero-byte write drops what remains.
        if (written <= 0) {
            if (written < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace qinglan::service
