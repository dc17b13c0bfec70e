// The service's log: one line per request or relay on standard error.
#pragma once

#include <string>
#include <string_view>

namespace qinglan::service {

// `bytes` as they may stand in a log line: control bytes, bytes over 0x7E, quotes and
// backslashes as \xNN, and only the first KiB of a long text (its length said).
std::string log_text(std::string_view bytes);

// The time now, UTC, to the millisecond: "2026-12-12T16:39:01.195Z".
std::string utc_now();

// Writes `line` and a line feed with one call, so that lines of several threads never mix.
void write_log_line(std::string_view line);

// Writes `lines`, whole lines each ending in a line feed, with one call.
void write_log_lines(std::string_view lines);

}  // namespace qinglan::service
