// How a relay ends: the short reason its client is given, the word its log line and its count
// in the metrics say, and the line itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/resolve/relay_source.h"

namespace qinglan::service {

class ClientStream;

enum class Ending {
    complete,      // the whole file went to the client
    failed,        // it failed; the client was told (502) or sees its download cut short
    site_expired,  // the site refused the address before anything was sent
    client_gone,
    no_aac_filter,  // the sound is not AAC: the AAC filter refused it before anything was sent
    too_slow,       // it sent its client less than the floor in one window
    too_long,       // it ran for the longest time a relay may run
    proxy_failed,   // the site's proxy could not be reached or did not open the tunnel
    // The client closed a piece of its download (a ranged request, or one beside others of the
    // same download) that it no longer needs.
    piece_cancelled,
    format_gone,  // the page no longer offers the ticket's format
    unresolved,   // the ticket's page could not be resolved
    busy,         // the ticket's page was to be read again, and the read queue was full
    live,         // a playlist or manifest of the relay describes a stream without an end
    // A made file's own address whose file is no longer the one kept (evicted, or made anew).
    made_gone,
};

// The outcome's word in the log line and the metrics: "relayed", "client-gone", …
const char* ending_name(Ending ending);

// The short reason a client is given for a relay that its pace ended before its head.
const char* pace_reason(Ending ending);

// A relay that served nothing (the site refused its address, the page no longer offers its
// format or could not be resolved) tells its client why; the ending as it is counted and logged.
// `page_proxy_failed`: the page could not be resolved because its site's proxy failed.
Ending tell_client_why(ClientStream& client, Ending ending, const std::string& why,
                       bool page_proxy_failed);

// What the line that a relay writes when it ends says.
struct RelayRecord {
    bool head_only = false;
    std::string_view label;
    std::optional<RelayKind> kind;  // none when no source was found
    Ending ending = Ending::failed;
    std::int64_t bytes = 0;  // the body bytes that reached the client
    std::chrono::milliseconds duration{0};
    std::string_view why;
};

// Writes the relay's log line and counts it in the metrics.
void record_relay(const RelayRecord& record);

}  // namespace qinglan::service
