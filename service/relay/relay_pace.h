// What bounds the time a relay holds its slot besides the stall time, which sees only total
// silence: in every window from its start it sends its client at least the floor, and it ends
// once it has run the longest time. A live stream that adds a segment now and then, or a client
// that takes a byte now and then, would otherwise hold a slot for as long as it liked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "service/relay/relay_endings.h"
#include "service/relay/relay_options.h"

namespace qinglan::service {

// The clock that relays time their pace, stalls and graces by.
using RelayClock = std::chrono::steady_clock;

class RelayPace {
  public:
    RelayPace(const RelayOptions& options, RelayClock::time_point started)
        : floor_bytes_(options.floor_bytes),
          window_(options.floor_window),
          window_ends_(started + options.floor_window),
          ends_by_(started + options.longest) {}

    // Why the relay must end now, having sent its client `sent` body bytes in all; nothing
    // while it may go on.
    std::optional<Ending> verdict(std::int64_t sent);

  private:
    std::int64_t floor_bytes_;
    std::chrono::milliseconds window_;
    RelayClock::time_point window_ends_;
    RelayClock::time_point ends_by_;
    std::int64_t sent_before_window_ = 0;
};

}  // namespace qinglan::service
