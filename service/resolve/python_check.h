// The Python that --python names, checked as the service starts: the workers it would run must
// get ready, and a service that started with a Python without yt-dlp would answer every read
// "crashed" without a word of why.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qinglan::service {

// Nothing when `python` runs and imports yt_dlp within `time_limit` (a resolve's, which is also
// how long a worker has to get ready); else a sentence that names the interpreter and what
// failed: it cannot be run, it did not import yt_dlp in time, or Python's own last word on why
// (e.g. "No module named 'yt_dlp'"). Whatever the check started is ended and reaped.
std::optional<std::string> python_problem(const std::string& python,
                                          std::chrono::milliseconds time_limit);

}  // namespace qinglan::service
