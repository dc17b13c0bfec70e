#include "service/relay/download_groups.h"

#include <algorithm>

#include "service/relay/socket_io.h"

namespace qinglan::service {
namespace {

// When a client refused for want of a slot or a connection is told to try again: downloads run
// for minutes, so sooner would mostly be refused again.
constexpr std::chrono::seconds kRetryWhenBusy{10};
// A download's connections at most, counted with those that their clients closed, per
// connection it may have open.
constexpr std::size_t kMostClosedPerOpen = 2;
// Downloads remembered at most; past it those with no connection are forgotten first.
constexpr std::size_t kMostRemembered = 50'000;

}  // namespace

std::string DownloadGroups::key_of(const std::string& client, std::string_view address) {
    // The address's signature stands for all of it (it signs the label and the ticket), and is
    // short.
    const std::size_t dot = address.rfind('.');
    return client + " " +
           std::string(dot == std::string_view::npos ? address : address.substr(dot + 1));
}

std::optional<Admission> DownloadGroups::over_caps(const std::string& client) const {
    if (downloads_ >= caps_.downloads) {
        return Admission::busy;
    }
    const auto found = per_client_.find(client);
    if (found != per_client_.end() && found->second >= caps_.per_client) {
        return Admission::client_busy;
    }
    return std::nullopt;
}

void DownloadGroups::hold_slot(const std::string& client) {
    ++downloads_;
    ++per_client_[client];
}

std::optional<AdmissionVerdict> DownloadGroups::join(const std::string& key,
                                                     const std::string& client,
                                                     std::size_t most_connections,
                                                     Clock::time_point now) {
    const auto found = groups_.find(key);
    if (found == groups_.end()) {
        return std::nullopt;
    }
    Group& group = found->second;
    if (group.connections == 0 && now - group.last_left >= caps_.window) {
        groups_.erase(found);  // ended longer ago than the window: a new download
        return std::nullopt;
    }
    // Connections that their clients closed do not count against the cap (their relays leave
    // within a moment); all of them, closed or not, stay within twice the cap, so that a client
    // that half-closes its connections and reads on holds a bounded number of sockets.
    if (group.connections >= most_connections &&
        (open_connections(group) >= most_connections ||
         group.connections >= kMostClosedPerOpen * most_connections)) {
        return AdmissionVerdict{Admission::connections, kRetryWhenBusy};
    }
    if (group.connections == 0) {
        if (const std::optional<Admission> refused = over_caps(client)) {
            return AdmissionVerdict{*refused, kRetryWhenBusy};
        }
        hold_slot(client);
    }
    ++group.connections;
    return AdmissionVerdict{Admission::joined, std::chrono::seconds(0), ++group.admitted};
}

AdmissionVerdict DownloadGroups::admit(const std::string& client, std::string_view address,
                                       std::size_t most_connections,
                                       const std::function<LimitVerdict()>& may_start) {
    const std::string key = key_of(client, address);
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        forget_ended(now);
        if (const std::optional<AdmissionVerdict> joined =
                join(key, client, most_connections, now)) {
            return *joined;
        }
        if (const std::optional<Admission> refused = over_caps(client)) {
            return {*refused, kRetryWhenBusy};
        }
    }
    // Outside the lock: with a shared store this asks Redis, while connections that end go on
    // leaving. Only the front's loop admits, so nothing else adds this group meanwhile.
    if (may_start) {
        const LimitVerdict rate = may_start();
        if (!rate.allowed) {
            return {Admission::rate, rate.retry_after};
        }
    }
    std::lock_guard lock(mutex_);
    if (const std::optional<Admission> refused = over_caps(client)) {
        return {*refused, kRetryWhenBusy};
    }
    groups_[key] = Group{1, {}, {}, 1};
    hold_slot(client);
    return {Admission::started, std::chrono::seconds(0), 1};
}

std::size_t DownloadGroups::open_connections(const Group& group) {
    const auto closed = static_cast<std::size_t>(
        std::count_if(group.sockets.begin(), group.sockets.end(), peer_gone));
    return group.connections - std::min(closed, group.connections);
}

void DownloadGroups::attach(const std::string& client, std::string_view address, int socket) {
    std::lock_guard lock(mutex_);
    const auto found = groups_.find(key_of(client, address));
    if (found != groups_.end()) {
        found->second.sockets.push_back(socket);
    }
}

void DownloadGroups::leave(const std::string& client, std::string_view address, int socket) {
    std::lock_guard lock(mutex_);
    const auto found = groups_.find(key_of(client, address));
    if (found == groups_.end() || found->second.connections == 0) {
        return;
    }
    Group& group = found->second;
    const auto attached = std::find(group.sockets.begin(), group.sockets.end(), socket);
    if (attached != group.sockets.end()) {
        group.sockets.erase(attached);
    }
    if (--group.connections > 0) {
        return;
    }
    group.last_left = Clock::now();
    --downloads_;
    const auto counted = per_client_.find(client);
    if (counted != per_client_.end() && --counted->second == 0) {
        per_client_.erase(counted);
    }
}

std::size_t DownloadGroups::connections(const std::string& client, std::string_view address) const {
    std::lock_guard lock(mutex_);
    const auto found = groups_.find(key_of(client, address));
    return found == groups_.end() ? 0 : found->second.connections;
}

bool DownloadGroups::shared(const std::string& client, std::string_view address,
                            std::uint64_t place) const {
    std::lock_guard lock(mutex_);
    const auto found = groups_.find(key_of(client, address));
    return found != groups_.end() &&
           (found->second.connections > 1 || found->second.admitted > place);
}

std::size_t DownloadGroups::downloads() const {
    std::lock_guard lock(mutex_);
    return downloads_;
}

// Downloads with no connection are forgotten once their window has passed, looked for once a
// window; and at once, window or not, when too many are remembered.
void DownloadGroups::forget_ended(Clock::time_point now) {
    const bool full = groups_.size() >= kMostRemembered;
    if (now < next_sweep_ && !full) {
        return;
    }
    next_sweep_ = now + caps_.window;
    std::erase_if(groups_, [&](const auto& entry) {
        const Group& group = entry.second;
        return group.connections == 0 && (full || now - group.last_left >= caps_.window);
    });
}

}  // namespace qinglan::service
