// The service's answers, apart from HTTP: from a request's raw query to the result page or the
// JSON answer, through the target checks and the worker pool.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/answer.h"
#include "service/blocking_pool.h"
#include "service/relay/relay_ticket.h"
#include "service/resolve/read_queue.h"
#include "service/resolve/resolution.h"
#include "service/resolve/worker_pool.h"
#include "service/shared/cookie_jar.h"
#include "service/shared/page_cache.h"
#include "service/shared/shared_store.h"

namespace qinglan::service {

// What a relay's client is told when the part its address names is a page that lists parts.
inline constexpr std::string_view kPartListsParts =
    "the part's page lists parts again, not a video: a part is followed from the page that "
    "lists it only";

// Called once with the answer, from whichever thread has it.
using Reply = std::function<void(Answer)>;

// How the rows that a browser cannot take as they are become relay addresses.
struct RelaySettings {
    const RelayKey* key = nullptr;
    std::chrono::seconds lifetime{12 * 3600};  // of a relay address, from the read
};

// Where resolved pages are kept: this instance's cache, and the store that the instances share
// (null without one).
struct KeptPages {
    PageCache& cache;
    SharedStore* shared = nullptr;
};

class AddressService {
  public:
    AddressService(WorkerPool& pool, ReadQueue& reads, bool refuse_private_targets,
                   std::chrono::milliseconds wait_limit, RelaySettings relays, KeptPages kept,
                   CookieJar* cookies = nullptr)
        : pool_(pool),
          reads_(reads),
          refuse_private_(refuse_private_targets),
          wait_limit_(wait_limit),
          relays_(relays),
          kept_(kept),
          cookies_(cookies) {}

    // The page that a read over its client's limit gets: the tool lists nothing.
    Answer answer_limited(bool as_json, std::chrono::seconds retry_after) const;

    // GET /parse.php (the page in code page 936) and /parse.json. `raw_query` is the request
    // target's query exactly as received; `query_overlong` says that the request line was too
    // long to keep. What can be answered at once is answered on the caller's thread; a read is
    // queued and answered from a queue thread, "busy" when it cannot start on a worker by
    // `arrived + wait limit` or finds the queue full. Relay addresses in the answer start with
    // `service_address` ("http://host:port").
    void answer_parse(std::string_view raw_query, bool query_overlong, bool as_json,
                      std::chrono::steady_clock::time_point arrived,
                      const std::string& service_address, Reply reply);

    // What the relay of `ticket` fetches: its format in the page's kept resolution (this
    // instance's, or the one the instances share), or else in a resolve of the page, which
    // relays and reads of the page that come at once share. With `refused` (what the site
    // refused), only a resolution that offers something else for the format is taken: a kept
    // one that another relay has made since, or a new resolve. A page that is not kept is read
    // through the read queue, as any read, while the caller waits for it (a coroutine on the
    // loop is suspended) for up to the wait and time limits; a queue that is full, or that
    // does not start it by the wait limit, makes the relay's answer "busy".
    // A part that is a page of its own is followed from the page that lists it, and no
    // further: its page's best is relayed when it is a video, and when it lists parts again
    // (itself, or the page that listed it) the relay ends with kPartListsParts. No address makes
    // the service resolve more than its page and one part.
    RelayLookup relay_source(const RelayTicket& ticket, const RelaySource* refused);

    // GET /healthz: 200 exactly while a read would be taken: not stopping, a worker is ready
    // and not stopped, and the queue has room; 503 otherwise. The shared state it names is
    // `redis_reached`: what the front's ping for this request found (http_front.h), not what
    // the last read found. Looks only: it starts no worker and does not wait.
    Answer answer_health(bool redis_reached);

    // The store that the instances share; null without one.
    SharedStore* shared_store() const { return kept_.shared; }

    // Sets what /metrics shows of the reads and workers now.
    void measure_state(std::size_t relays_running);

    // From the stop signal on, health says 503, so that a load balancer sends no new reads.
    void start_draining() { draining_ = true; }

    // The lock of a page that this instance resolves for the others is renewed by a timer on
    // `loop`, which hands each renewal to `redis_calls`: no thread waits beside a resolve. Set
    // before the first request; without it, a lock lives its first life only.
    void renew_locks_on(boost::asio::io_context& loop, BlockingPool& redis_calls) {
        loop_ = &loop;
        redis_calls_ = &redis_calls;
    }

    // Where a remuxed or merged row's made file is looked up, so that its answer gives the
    // file's exact size once it is made. Set before the first request.
    using MadeSizes = std::function<std::optional<std::uint64_t>(const std::string& made_key)>;
    void look_up_made_sizes(MadeSizes made_sizes) { made_sizes_ = std::move(made_sizes); }

  private:
    // The outcome of a request that needs no worker, or nothing when it does; `url` gets the
    // watch-page address to resolve.
    std::optional<Resolution> answer_without_worker(std::string_view raw_query, bool query_overlong,
                                                    std::string& url);
    // Runs on a queue thread: the target check, which may look the host up, and the resolve.
    Resolution resolve_on_worker(const std::string& url,
                                 std::chrono::steady_clock::time_point start_by);
    // The page of a relay's `ticket`, kept or resolved again; nothing, with `failed` saying
    // why, when it could not be resolved.
    // `may_resolve`: false to take a kept page only; `needs_read` is set when there is none.
    std::optional<Resolution> relay_page(const RelayTicket& ticket, const RelaySource* refused,
                                         RelayLookup& failed, bool may_resolve, bool& needs_read);
    // relay_source, with pages resolved here when `may_resolve` (on a queue thread), else from
    // those kept only (`needs_read` set when one is not).
    RelayLookup relay_source_from(const RelayTicket& ticket, const RelaySource* refused,
                                  bool may_resolve, bool& needs_read);
    // relay_source_from on a queue thread, waited for.
    RelayLookup relay_source_read(const RelayTicket& ticket, const RelaySource* refused);
    static RelayLookup format_gone(const RelayTicket& ticket);
    Answer render(Resolution resolution, bool as_json, const std::string& service_address) const;
    // The answer for a page that this instance keeps, in the form asked for.
    std::optional<Answer> kept_answer(const std::string& key, bool as_json,
                                      const std::string& service_address) const;
    // Whether a kept resolution may answer: all may for a read; a relay whose site refused its
    // address takes only one that offers something else.
    using Usable = std::function<bool(const Resolution&)>;
    // On a queue thread: the page as another instance resolved or is resolving it, or a resolve
    // of its own.
    Resolution resolve_shared(const std::string& url, const std::string& key,
                              std::chrono::steady_clock::time_point start_by, const Usable& usable);
    void plan(Resolution& resolution, const std::string& url, bool with_cookies) const;
    // The key a page is kept under: its address made alike, and a digest of the cookies that
    // its resolve is given, so that a page resolved with an account's cookies is never
    // answered to a service without them, nor the other way round.
    std::string kept_key(const std::string& url) const;
    CookieJar::ForSite cookies_for(const std::string& url) const;
    // The page as a resolve in progress on this instance gives it, or a resolve of its own
    // (resolve_shared) that others may wait for; blocks the caller.
    Resolution resolve_or_wait(const std::string& url, const std::string& key,
                               const Usable& usable);

    WorkerPool& pool_;
    ReadQueue& reads_;
    bool refuse_private_;
    std::chrono::milliseconds wait_limit_;
    RelaySettings relays_;
    KeptPages kept_;
    CookieJar* cookies_;    // null without --cookies
    MadeSizes made_sizes_;  // none: no made file's size is known
    std::atomic<bool> draining_{false};
    boost::asio::io_context* loop_ = nullptr;
    BlockingPool* redis_calls_ = nullptr;
};

}  // namespace qinglan::service
