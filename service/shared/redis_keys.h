// The names of everything the instances keep in Redis, in one place: all under "qinglan:", so
// that a Redis shared with other programs keeps them apart, and so that a reader sees at once
// what the service stores there.
#pragma once

#include <string>
#include <string_view>

namespace qinglan::service::redis_keys {

inline constexpr std::string_view kPrefix = "qinglan:";

// A resolved page, by its cache key (page_cache.h), and the lock of the instance resolving it.
inline std::string page(std::string_view key) {
    return std::string(kPrefix) + "page:" + std::string(key);
}
inline std::string resolving(std::string_view key) {
    return std::string(kPrefix) + "resolving:" + std::string(key);
}
// The channel on which the instance that held the lock says that it let it go, its answer kept
// under page(key) if it had one, to the instances that wait for it. A channel holds nothing, and
// is one for all of Redis's databases: a word from an instance on another database only makes
// a waiter look again.
inline std::string resolved(std::string_view key) {
    return std::string(kPrefix) + "resolved:" + std::string(key);
}

// A client's rate of one kind ("read", "relay").
inline std::string limit(std::string_view kind, std::string_view client) {
    return std::string(kPrefix) + "limit:" + std::string(kind) + ":" + std::string(client);
}

// The key that signs relay addresses, the same for every instance.
inline std::string relay_key() {
    return std::string(kPrefix) + "relay-key";
}

}  // namespace qinglan::service::redis_keys
