#include "service/resolve/target_policy.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "service/ascii.h"
#include "service/loop_coroutines.h"
#include "service/whole_url.h"

namespace qinglan::service {
namespace {

struct AddrinfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// What one look-up's thread hands to its caller, who may have stopped waiting for it: a thread,
// or a coroutine on the loop (which the wait suspends).
struct PendingLookup {
    std::mutex mutex;
    OneShot finished;
    std::optional<HostAddresses> addresses;
};

}  // namespace

BoundedLookups& host_lookups() {
    // Never destroyed: the process ends without waiting for a look-up that hangs.
    static BoundedLookups* const lookups =
        new BoundedLookups(look_up_with_getaddrinfo, kMostRunningTargetLookups);
    return *lookups;
}

bool is_loopback_listen_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    std::string name(host);
    for (char& c : name) {
        c = ascii_lower(c);
    }
    if (name == "localhost" || name == "localhost.") {
        return true;
    }
    in_addr v4;
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

bool refuses_private_targets(std::string_view listen_host, bool allow_private,
                             bool refuse_private) {
    if (refuse_private) {
        return true;
    }
    return !allow_private && !is_loopback_listen_host(listen_host);
}

std::optional<std::string> host_of_url(std::string_view url) {
    std::optional<WebAddress> address = parse_web_address(url);
    if (!address) {
        return std::nullopt;
    }
    return std::move(address->host);
}

std::optional<HostAddresses> look_up_with_getaddrinfo(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    const std::unique_ptr<addrinfo, AddrinfoDeleter> list(found);
    HostAddresses addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        sockaddr_storage address{};
        if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(address)) {
            // Unknown is not public: an entry that cannot be judged refuses the host.
            address.ss_family = AF_UNSPEC;
        } else {
            std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
        }
        addresses.push_back(address);
    }
    return addresses;
}

struct BoundedLookups::Count {
    std::mutex mutex;
    std::size_t running = 0;
    std::size_t most_running = 0;
};

BoundedLookups::BoundedLookups(HostLookup lookup, std::size_t most_running)
    : lookup_(std::move(lookup)),
      count_(std::make_shared<Count>()),
      threads_(std::make_unique<BlockingPool>("host-lookups", most_running, most_running)) {
    count_->most_running = most_running;
}

BoundedLookups::~BoundedLookups() = default;

std::size_t BoundedLookups::running() const {
    std::lock_guard lock(count_->mutex);
    return count_->running;
}

std::optional<HostAddresses> BoundedLookups::find(const std::string& host,
                                                  std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(count_->mutex);
        if (count_->running >= count_->most_running) {
            return std::nullopt;
        }
        ++count_->running;
    }
    auto pending = std::make_shared<PendingLookup>();
    // The look-up owns what it uses, so it may outlive its caller.
    const auto look_up = [lookup = lookup_, count = count_, pending, host] {
        std::optional<HostAddresses> addresses;
        try {
            addresses = lookup(host);
        } catch (...) {
            // A failed look-up, no more.
        }
        {
            std::lock_guard lock(pending->mutex);
            pending->addresses = std::move(addresses);
        }
        pending->finished.mark_done();
        std::lock_guard lock(count->mutex);
        --count->running;
    };
    if (!threads_->submit(look_up)) {
        std::lock_guard lock(count_->mutex);
        --count_->running;
        return std::nullopt;
    }
    if (!pending->finished.wait_for(timeout)) {
        return std::nullopt;
    }
    std::lock_guard lock(pending->mutex);
    return std::move(pending->addresses);
}

TargetVerdict check_public_target(std::string_view url, std::chrono::milliseconds timeout) {
    return check_public_target(url, timeout, host_lookups());
}

TargetVerdict check_public_target(std::string_view url, std::chrono::milliseconds timeout,
                                  BoundedLookups& lookups) {
    const std::optional<std::string> host = host_of_url(url);
    if (!host || host->find('\0') != std::string::npos) {
        return TargetVerdict::unresolvable;
    }
    const std::optional<HostAddresses> addresses = lookups.find(*host, timeout);
    if (!addresses || addresses->empty()) {
        return TargetVerdict::unresolvable;
    }
    for (const sockaddr_storage& address : *addresses) {
        if (!is_public_address(reinterpret_cast<const sockaddr&>(address))) {
            return TargetVerdict::private_target;
        }
    }
    return TargetVerdict::allowed;
}

}  // namespace qinglan::service
