// What the web page says of a read's outcome: one Chinese sentence for each outcome the tool
// knows, a failure told by what the site answered, never a raw status or a resolver's message.
#pragma once

#include <chrono>
#include <string>

#include "service/resolve/resolution.h"

namespace qinglan::service {

// For `limited`, the resolution's detail holds the seconds to wait (AddressService sets it);
// `time_limit` is named for a resolve that ran out of time.
std::string web_notice(const Resolution& resolution, std::chrono::milliseconds time_limit);

}  // namespace qinglan::service
