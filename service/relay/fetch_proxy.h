// The fetcher through which the relays' ffmpeg processes reach the sites: an HTTP proxy on
// loopback (CONNECT for https, absolute addresses for http) that judges every connection by the
// service's rules for public addresses, so that a hostile playlist cannot make a public service
// fetch an intranet address, through a redirect or a segment address alike. It connects to the
// very address it checked, so a name that resolves differently a moment later gains nothing.
// Requests are judged one at a time, each by its own target, and a connection to a site is kept
// for the next request to the same site. https is not tunnelled blind: the fetcher alone speaks
// TLS to the site, with full verification (fetch_tls.h), and ffmpeg asks for an https address in
// a plain form (fetcher_addresses.h) that the fetcher reads back; the addresses of playlists,
// manifests and redirects are handed on in that form. One that ffmpeg asks for by CONNECT all
// the same (an address without a plain form) is not tunnelled blind either: the fetcher ends
// ffmpeg's TLS itself, so that the same request-at-a-time logic, its parsing and its caps, runs
// inside. A site that has a proxy
// (--site-proxy) is reached through a tunnel that the proxy opens to it, once the target is
// judged (site_proxy.h); TLS to the site runs inside the tunnel. Every buffer that holds a
// site's or ffmpeg's bytes has a cap, playlists and manifests (which ffmpeg reads whole) among
// them.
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
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "service/relay/fetch_tls.h"
#include "service/shared/cookie_jar.h"
#include "service/relay/site_connector.h"
#include "service/unique_fd.h"

namespace qinglan::service {

struct FetchTarget;  // a site's host and port, and the path asked for
struct RequestHead;  // what the fetcher needs to know of a request head
struct SiteAnswer;   // the head of a site's answer, read, and the parser that read it

class FetchProxy {
  public:
    // Listens on a free port of 127.0.0.1. `refuse_private`: only public targets are reached.
    // `manifest_limit`: the most bytes of a site's playlist or manifest that is taken; a larger
    // one is refused (the plain forms of its addresses add a few bytes to each).
    // `cookies`: the operator's, of which each request to a site gets those that match it
    // (null: none). `site_proxies`: the sites reached through a proxy, each once judged.
    // `loop`: where its acceptor and each connection run, as coroutines (loop_coroutines.h);
    // without one, on threads of their own.
    FetchProxy(bool refuse_private, std::size_t most_connections,
               std::size_t manifest_limit = std::size_t{4} << 20, CookieJar* cookies = nullptr,
               SiteProxies site_proxies = {}, boost::asio::io_context* loop = nullptr);
    // Ends the connections that still run (their tunnels are shut down) and waits for them: on
    // a loop, which nothing else may run by then, it runs the loop until they have ended.
    ~FetchProxy();
    // Ends the acceptor and the connections that still run, without waiting for them.
    void stop();
    FetchProxy(const FetchProxy&) = delete;
    FetchProxy& operator=(const FetchProxy&) = delete;

    bool listening() const { return listener_.valid(); }
    // "http://127.0.0.1:PORT", for ffmpeg's -http_proxy.
    std::string address() const;
    // Connections refused because their target is not public, since the start.
    std::size_t refused() const { return refused_.load(); }

    // What the fetches of one relay came to. ffmpeg skips an HLS segment or a DASH fragment
    // that it could not fetch and exits 0 all the same, and its log tells of that only in
    // words; the fetcher sees every request and every answer, and notes here each fetch that
    // failed while ffmpeg still waited for it: an answer that is not a success (2xx), a redirect
    // (3xx) or a range past the end (416), one that the fetcher refused, a site that did not
    // answer, a body that ended before its length or last chunk. A fetch that ffmpeg itself
    // gave up (it closes a connection to seek) is none. It is noted before ffmpeg hears of it,
    // so once ffmpeg has exited the record is whole.
    class Fetches {
      public:
        void note_failed(std::string what);
        // The first failed fetch ("GET host:port/path: the site answered 404"), if any.
        std::optional<std::string> first_failed() const;
        // A playlist or manifest of a stream without an end was refused (endless_manifest.h):
        // ffmpeg's log cannot be trusted to tell that either.
        void note_endless_stream() { endless_stream_ = true; }
        bool found_endless_stream() const { return endless_stream_.load(); }

      private:
        mutable std::mutex mutex_;
        std::optional<std::string> first_failed_;
        std::atomic<bool> endless_stream_{false};
    };

    // A listening socket of a confined media process's own network namespace, its only way
    // out: its connections are served as those on the fetcher's own port, until the returned
    // handle goes (which closes the socket). `cookie_site`: the site (registrable domain) of the
    // relay's page, whose cookies its requests to that site's hosts carry ("": none). The
    // handle tells what its fetches came to.
    class Adopted;
    std::unique_ptr<Adopted> adopt(UniqueFd listener, std::string cookie_site = {});

    // What the fetches of one resolver worker are held to, set before each of its resolves: the
    // site whose cookies the resolve was given ("": none), beyond whose hosts no request carries
    // a Cookie header, whoever set it; and whether private targets are refused (besides the
    // fetcher's own refusal). What stopped a fetch of the resolve is noted for the pool, which
    // answers for the worker: a target refused as not public, a site's proxy that failed.
    class WorkerRules {
      public:
        enum class Stop { none, refused, proxy_failed };

        void begin(std::string cookie_site, bool refuse_private);
        std::string cookie_site() const;
        bool refuses_private() const;
        // A proxy's failure outweighs a refusal; otherwise the first one stays.
        void note(Stop stop, std::string message);
        // What stopped a fetch since begin, and a sentence that says what.
        std::pair<Stop, std::string> stopped() const;

      private:
        mutable std::mutex mutex_;
        std::string cookie_site_;
        bool refuse_private_ = true;
        Stop stop_ = Stop::none;
        std::string message_;
    };
    // A listening socket of a confined resolver worker's own network namespace, its only way
    // out, served as adopt's but each request under the rules that the handle's worker_rules()
    // hold at the time; the worker's own cookies are its own (the operator's are not added), and
    // a playlist or manifest is passed on as it comes (the worker holds pages to its page limit
    // and judges live streams itself). An https site is shown a certificate made for it and
    // signed by the fetcher's authority (authority_pem()), which the worker trusts alone.
    std::unique_ptr<Adopted> adopt_worker(UniqueFd listener);
    // The PEM of the authority; empty when the fetcher has no TLS.
    std::string authority_pem() const;

  private:
    // The connection to a site that the requests before kept open, its TLS session when it is
    // https, and the site's host and port.
    struct SiteConnection {
        UniqueFd socket;
        SslSession tls;  // after the socket, so that it goes first
        std::string authority;
        bool unverified = false;    // none could be made: TLS with the site failed
        bool proxy_failed = false;  // none could be made: the site's proxy failed
        bool tunnelled = false;     // it goes through the site's proxy

        Link link() const { return Link(socket.get(), tls.get()); }
    };

    // What a connection on an adopted listener serves: its relay's cookie site and record, or
    // its worker's rules.
    struct ForRelay {
        std::string cookie_site;
        std::shared_ptr<Fetches> fetches;     // none on the fetcher's own port
        std::shared_ptr<WorkerRules> worker;  // a resolver worker's only
    };

    void accept_loop();
    // Takes the connection waiting on `listener` and serves it, for `relay`: as a coroutine of
    // the loop's, or on a thread of its own.
    void accept_one(int listener, const ForRelay& relay);
    // Serves one accepted connection from its first byte to its last, then counts it out.
    void serve_accepted(UniqueFd client, const ForRelay& relay);
    // Wakes the acceptor, to stop or to look at its listeners again.
    void wake();
    void serve(int client);
    void serve_connection(int client);
    // After a checked CONNECT: TLS with ffmpeg and with the site, and the requests inside it.
    void serve_tls(int client, const FetchTarget& target);
    // A connection of its own to the target: `to_site` goes first, then the bytes pass both ways
    // until either side ends.
    void pass_through(const Link& client, const FetchTarget& target, bool over_tls,
                      std::string_view to_site);
    // A request at a time: each is judged by the rules for its own target (inside a CONNECT,
    // `tunnelled`: its host and port) and goes over the connection that the one before it kept
    // open to the same site, as ffmpeg keeps its connection to the fetcher between an HLS
    // stream's segments: a new connection and lookup for each segment would cost a site's round
    // trips and TCP's slow start every time.
    void pass_requests(const Link& client, const FetchTarget* tunnelled, RequestHead request,
                       std::string buffer, SiteConnection site);
    // Sends the request to the site, over the kept connection or a new one, and reads the head
    // of its answer to `asked` into `answer`.
    bool send_and_read_head(const Link& client, SiteConnection& site, const FetchTarget& target,
                            bool over_tls, std::string_view request, const RequestHead& asked,
                            SiteAnswer& answer);
    // One request passed to its site and the answer passed back; true when both connections
    // may carry another request.
    bool exchange(const Link& client, SiteConnection& site, const FetchTarget& target,
                  bool over_tls, const RequestHead& asked);
    // A connection to the target by the site connector, with TLS verified when `over_tls`; none
    // when any of it failed.
    SiteConnection open_site(const FetchTarget& target, bool over_tls);
    // What the client is told when no connection to its site could be made, and the reason in
    // short.
    static std::string_view refusal(const SiteConnection& site);
    static std::string_view refusal_reason(const SiteConnection& site);

    SiteConnector connector_;  // judges every target; `refused_` counts those it refuses
    std::size_t most_connections_;
    UniqueFd listener_;
    std::optional<PipeEnds> wake_;  // written to wake the acceptor for a stop
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> refused_{0};
    std::size_t manifest_limit_;
    CookieJar* cookies_;
    // Made as the fetcher starts: a key and certificate of its own for every start.
    std::shared_ptr<const FetchTls> tls_ = FetchTls::make();
    std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t running_ = 0;
    std::set<int> open_;  // the clients' sockets, shut down on stop
    // The adopted listeners, by handle; those whose handle went are closed by the acceptor,
    // which may be polling them, when it looks again.
    std::map<const Adopted*, UniqueFd> adopted_;
    std::vector<UniqueFd> let_go_;
    bool stopping_ = false;
    bool accepting_ = false;  // the acceptor runs
    boost::asio::io_context* loop_;
};

class FetchProxy::Adopted {
  public:
    Adopted(FetchProxy& proxy, std::string cookie_site)
        : proxy_(proxy), relay_{std::move(cookie_site), std::make_shared<Fetches>(), nullptr} {}
    // A resolver worker's.
    explicit Adopted(FetchProxy& proxy)
        : proxy_(proxy), relay_{{}, nullptr, std::make_shared<WorkerRules>()} {}
    ~Adopted();
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;

    const ForRelay& relay() const { return relay_; }
    // A resolver worker's rules (null for a relay's handle).
    WorkerRules* worker_rules() const { return relay_.worker.get(); }
    // Held by whoever reads it, after this handle and the fetcher's connections are gone too.
    std::shared_ptr<const Fetches> fetches() const { return relay_.fetches; }
    // Whether a playlist or manifest of the relay was refused as one of a stream without an end.
    bool found_endless_stream() const { return relay_.fetches->found_endless_stream(); }

  private:
    FetchProxy& proxy_;
    ForRelay relay_;
};

}  // namespace qinglan::service
