/*
 * Judges a relay's pace when asked: it ends past its longest time, or when a closed window saw
 * fewer bytes than the floor.
 */
#include "service/relay/relay_pace.h"

namespace qinglan::service {

std::optional<Ending> RelayPace::verdict(std::int64_t sent) {
    const auto now = RelayClock::now();
    if (now >= ends_by_) {
        return Ending::too_long;
    }
    if (now < window_ends_) {
        return std::nullopt;
    }
    // With a 65536-byte floor, 40000 bytes since the window began ends the relay; otherwise the
    // next window counts from this call, not from the old end.
    if (sent - sent_before_window_ < floor_bytes_) {
        return Ending::too_slow;
    }
    sent_before_window_ = sent;
    window_ends_ = now + window_;
    return std::nullopt;
}

}  // namespace qinglan::service
