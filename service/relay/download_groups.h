// Downloads, not connections: what the relay caps count.
//
// A download manager fetches one file over 8 to 16 connections at once (each a range of it), asks
// for its head first, and opens new connections as pieces finish or fail. Every request for one
// relay address from one client, while another runs or within a window after the last one ended,
// is one download: it takes one relay start from the client's rate (once) and holds one slot of
// the caps on downloads at once, in all and per client. Its connections are capped in turn, so
// that one slot cannot hold sockets without bound. Admission and the caps are one decision,
// under one lock. A connection whose client has closed it no longer counts against its
// download's cap, even before its relay has noticed: a manager that closes a piece and opens
// the next at once is not refused.
//
// The groups are this instance's own: in a cluster every request for one relay address is sent
// to the same instance (deploy/haproxy.cfg), and the client's rate of starts, which the group
// takes from once, is the shared one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/shared/rate_limits.h"

namespace qinglan::service {

struct DownloadCaps {
    std::size_t downloads = 32;  // at once, in all
    std::size_t per_client = 4;  // at once, from one client
    // How long a download is remembered after its last connection ended: a manager's next
    // piece, or its GET after its HEAD, still belongs to it.
    std::chrono::milliseconds window{120'000};
};

enum class Admission {
    started,      // a new download: a start was taken from the client's rate
    joined,       // a connection of a download already counted
    busy,         // the service is at its cap of downloads at once
    client_busy,  // the client is at its cap of downloads at once
    connections,  // the download is at its cap of connections
    rate,         // the client started too many downloads lately
};

struct AdmissionVerdict {
    Admission admission = Admission::started;
    std::chrono::seconds retry_after{0};  // when refused: when to try again
    // When admitted: the connection's place among those its download has had (1 for its first).
    std::uint64_t place = 0;
};

class DownloadGroups {
  public:
    explicit DownloadGroups(DownloadCaps caps) : caps_(caps) {}

    // One connection for the relay address `address` from `client`, one of at most
    // `most_connections` of its download. `may_start` is asked only for a download that is
    // not one already counted: whether the client may start one more now.
    AdmissionVerdict admit(const std::string& client, std::string_view address,
                           std::size_t most_connections,
                           const std::function<LimitVerdict()>& may_start);

    // The admitted connection's socket, once it is handed over: its download's cap looks at it.
    void attach(const std::string& client, std::string_view address, int socket);

    // The connection admitted with the same client and address (its socket, once attached, or
    // -1) has ended, or its client has gone: it leaves before its socket is closed.
    void leave(const std::string& client, std::string_view address, int socket = -1);

    std::size_t downloads() const;  // at once
    // Connections of the download that the client's request for `address` is part of, now.
    std::size_t connections(const std::string& client, std::string_view address) const;
    // Whether the connection admitted at `place` of that download, not yet left, shares it: with
    // a connection open now or admitted after it (which may have ended already).
    bool shared(const std::string& client, std::string_view address, std::uint64_t place) const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Group {
        std::size_t connections = 0;
        std::vector<int> sockets;  // of its connections handed over so far
        Clock::time_point last_left;
        std::uint64_t admitted = 0;  // connections so far
    };
    // Its connections whose clients have not closed them.
    static std::size_t open_connections(const Group& group);

    static std::string key_of(const std::string& client, std::string_view address);
    // The verdict for a request of a download already counted (a new connection of it, or one
    // within the window after its last ended); nothing for a new download.
    std::optional<AdmissionVerdict> join(const std::string& key, const std::string& client,
                                         std::size_t most_connections, Clock::time_point now);
    // Why a download that holds no slot now may not take one.
    std::optional<Admission> over_caps(const std::string& client) const;
    void hold_slot(const std::string& client);
    void forget_ended(Clock::time_point now);

    DownloadCaps caps_;
    mutable std::mutex mutex_;
    std::map<std::string, Group> groups_;
    std::map<std::string, std::size_t> per_client_;  // downloads at once
    std::size_t downloads_ = 0;
    Clock::time_point next_sweep_{};
};

}  // namespace qinglan::service
