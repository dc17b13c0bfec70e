// Which watch pages the service may resolve.
//
// Listening on loopback, the service serves the users of this machine, and any target is theirs
// to resolve, their own network included. Listening anywhere else, a client could use it to
// reach into the network the service sits in, so targets whose host resolves to a loopback,
// private, link-local, unspecified or otherwise non-public address are refused.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/blocking_pool.h"
#include "service/resolve/address_rules.h"

namespace qinglan::service {

// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
bool is_loopback_listen_host(std::string_view host);

// Whether private targets are refused for a service that listens on `listen_host`, given
// --allow-private-targets and --refuse-private-targets.
bool refuses_private_targets(std::string_view listen_host, bool allow_private, bool refuse_private);

// The host of an absolute URL: no userinfo, no port, no brackets, percent-decoded and
// lower-cased. Nothing when the URL is no web address (parse_web_address), so that a host that
// fetchers may read in more than one way is judged as none.
std::optional<std::string> host_of_url(std::string_view url);

enum class TargetVerdict {
    allowed,
    private_target,  // the host is, or resolves to, a non-public address
    unresolvable,    // the host could not be looked up, so it cannot be shown to be public
};

// The addresses that a host name stands for; nothing when it cannot be looked up.
using HostAddresses = std::vector<sockaddr_storage>;
using HostLookup = std::function<std::optional<HostAddresses>(const std::string& host)>;

// getaddrinfo for stream sockets of any family.
std::optional<HostAddresses> look_up_with_getaddrinfo(const std::string& host);

// Host look-ups that keep no caller waiting longer than its time-out. They run on a pool of
// threads of their own ("host-lookups"), one of which a name server that never answers can hold
// for as long as the resolver library keeps trying (half a minute and more); at most
// `most_running` of them are left running, and a look-up beyond that fails at once, so a hung
// name server cannot pile up threads. (Not Asio's resolver: it runs every look-up of a loop on
// one thread of its own, so one hung look-up would hold all the others behind it.)
class BoundedLookups {
  public:
    BoundedLookups(HostLookup lookup, std::size_t most_running);
    // Waits for the look-ups still running: a hung one holds it up.
    ~BoundedLookups();
    BoundedLookups(const BoundedLookups&) = delete;
    BoundedLookups& operator=(const BoundedLookups&) = delete;

    // Nothing when the lookup fails, does not finish within `timeout` or would be one too many.
    std::optional<HostAddresses> find(const std::string& host, std::chrono::milliseconds timeout);

    // Look-ups still running, those given up on included.
    std::size_t running() const;

  private:
    struct Count;
    HostLookup lookup_;
    std::shared_ptr<Count> count_;
    std::unique_ptr<BlockingPool> threads_;  // last: ended first
};

// The service's one place for looking hosts up (targets, the relays' fetches, sites' proxies),
// with getaddrinfo: at most kMostRunningTargetLookups at once, for the whole process. It lives
// as long as the process, so that a hung look-up holds up no ending.
BoundedLookups& host_lookups();

// How long the first check of a target waits for its host to be looked up.
inline constexpr std::chrono::milliseconds kTargetLookupTimeout{5000};
// More than a busy service looks up at once, and all the threads that a hung name server holds.
inline constexpr std::size_t kMostRunningTargetLookups = 32;

// The check for a service that refuses private targets: the host is looked up with getaddrinfo
// and every address it resolves to must be public. A look-up that takes longer than `timeout`
// makes the target unresolvable.
TargetVerdict check_public_target(std::string_view url,
                                  std::chrono::milliseconds timeout = kTargetLookupTimeout);
// The same with look-ups of the caller's own.
TargetVerdict check_public_target(std::string_view url, std::chrono::milliseconds timeout,
                                  BoundedLookups& lookups);

}  // namespace qinglan::service
