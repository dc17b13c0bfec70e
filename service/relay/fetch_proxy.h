// The fetcher through which the relays' ffmpeg processes reach the sites: an HTTP proxy on
// loopback (CONNECT for https, absolute addresses for http) that judges every connection by the
// service's rules for public addresses, so that a hostile playlist cannot make a public service
// fetch an intranet address, through a redirect or a segment address alike. It connects to the
// very address it checked, so a name that resolves differently a moment later gains nothing.
// Plain http requests are judged one at a time, each by its own target, and a connection to a
// site is kept for the next request to the same site.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/unique_fd.h"

namespace qinglan::service {

struct FetchTarget;  // a site's host and port, and the path asked for
struct RequestHead;  // what the fetcher needs to know of a request head

class FetchProxy {
  public:
    // Listens on a free port of 127.0.0.1. `refuse_private`: only public targets are reached.
    FetchProxy(bool refuse_private, std::size_t most_connections);
    ~FetchProxy();
    FetchProxy(const FetchProxy&) = delete;
    FetchProxy& operator=(const FetchProxy&) = delete;

    bool listening() const { return listener_.valid(); }
    // "http://127.0.0.1:PORT", for ffmpeg's -http_proxy.
    std::string address() const;
    // Connections refused because their target is not public, since the start.
    std::size_t refused() const { return refused_.load(); }

    // A listening socket of a confined media process's own network namespace, its only way
    // out: its connections are served as those on the fetcher's own port, until the returned
    // handle goes (which closes the socket).
    class Adopted;
    std::unique_ptr<Adopted> adopt(UniqueFd listener);

  private:
    // The connection to a site that the requests before kept open, and the site's host and port.
    struct SiteConnection {
        UniqueFd socket;
        std::string authority;
    };

    void accept_loop();
    // Takes the connection waiting on `listener` and serves it on a thread of its own.
    void accept_one(int listener);
    // Wakes the acceptor, to stop or to look at its listeners again.
    void wake();
    void serve(int client);
    // A connection of its own to the target: `to_client` and `to_site` go first, then the bytes
    // pass both ways until either side ends.
    void pass_through(int client, const FetchTarget& target, std::string_view to_client,
                      std::string_view to_site);
    // Plain http, a request at a time: each is judged by the rules for its own target and goes
    // over the connection that the one before it kept open to the same site, as ffmpeg keeps
    // its connection to the fetcher between an HLS stream's segments: a new connection and
    // lookup for each segment would cost a site's round trips and TCP's slow start every time.
    void pass_requests(int client, std::string head, std::string buffer);
    // One request passed to its site and the answer passed back; true when both connections
    // may carry another request.
    bool exchange(int client, SiteConnection& site, const FetchTarget& target,
                  std::string_view head, const RequestHead& asked);
    // A connected socket to host:port, or none (the target may be refused, `refused_` counts
    // it).
    UniqueFd connect_checked(const std::string& host, std::uint16_t port);

    bool refuse_private_;
    std::size_t most_connections_;
    UniqueFd listener_;
    std::optional<PipeEnds> wake_;  // written to wake the acceptor for a stop
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> refused_{0};
    std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t running_ = 0;
    std::set<int> open_;  // the clients' sockets, shut down on stop
    // The adopted listeners, by handle; those whose handle went are closed by the acceptor,
    // which may be polling them, when it looks again.
    std::map<const Adopted*, UniqueFd> adopted_;
    std::vector<UniqueFd> let_go_;
    bool stopping_ = false;
    std::thread acceptor_;
};

class FetchProxy::Adopted {
  public:
    Adopted(FetchProxy& proxy) : proxy_(proxy) {}
    ~Adopted();
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;

  private:
    FetchProxy& proxy_;
};

}  // namespace qinglan::service
