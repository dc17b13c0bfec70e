// What the service answers a request with, apart from HTTP's own framing.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qinglan::service {

struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
    // For the log line.
    std::string outcome;
    std::size_t addresses = 0;
    std::chrono::seconds retry_after{0};  // sent as Retry-After when set
    // Headers of its own (a page's Content-Security-Policy), set after the service's.
    std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace qinglan::service
