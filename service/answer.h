// What the service answers a request with, apart from HTTP's own framing.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace qinglan::service {

struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
    // For the log line.
    std::string outcome;
    std::size_t addresses = 0;
    std::chrono::seconds retry_after{0};  // sent as Retry-After when set
};

}  // namespace qinglan::service
