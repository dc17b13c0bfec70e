#include "service/address_service.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <future>
#include <memory>

#include "service/log_line.h"
#include "service/loop_coroutines.h"
#include "service/relay/download_name.h"
#include "service/relay/row_plan.h"
#include "service/service_metrics.h"
#include "service/page/result_page.h"
#include "service/resolve/target_policy.h"
#include "service/resolve/watch_address.h"
#include "service/shared/redis_keys.h"
#include "service/web/image_relay.h"
#include "service/web/notice.h"

namespace qinglan::service {

using nlohmann::json;

namespace {

// How long the lock of a resolve in progress lives without being renewed.
constexpr std::chrono::milliseconds kResolveLockLife{3000};

// Renews a resolve's lock while its owner lives: a timer on the loop, whose every tick hands one
// renewal to the pool of Redis calls (skipped when the pool is full: the next tick tries again,
// well within the lock's life). Made and ended on any thread.
class LockRenewal {
  public:
    LockRenewal(boost::asio::io_context* loop, BlockingPool* redis_calls, SharedStore& shared,
                std::string lock, std::string token) {
        if (loop == nullptr || redis_calls == nullptr) {
            return;
        }
        state_ =
            std::make_shared<State>(*loop, *redis_calls, shared, std::move(lock), std::move(token));
        boost::asio::post(*loop, [state = state_] { arm(state); });
    }
    ~LockRenewal() {
        if (state_) {
            state_->over = true;
            boost::asio::post(state_->timer.get_executor(),
                              [state = state_] { state->timer.cancel(); });
        }
    }
    LockRenewal(const LockRenewal&) = delete;
    LockRenewal& operator=(const LockRenewal&) = delete;

  private:
    struct State {
        State(boost::asio::io_context& loop, BlockingPool& calls, SharedStore& store,
              std::string lock_key, std::string lock_token)
            : timer(loop),
              redis_calls(calls),
              shared(store),
              lock(std::move(lock_key)),
              token(std::move(lock_token)) {}
        boost::asio::steady_timer timer;  // on the loop only
        BlockingPool& redis_calls;
        SharedStore& shared;
        const std::string lock;
        const std::string token;
        std::atomic<bool> over{false};
    };

    static void arm(const std::shared_ptr<State>& state) {
        if (state->over) {
            return;
        }
        state->timer.expires_after(kResolveLockLife / 3);
        state->timer.async_wait([state](const boost::system::error_code& error) {
            if (error || state->over) {
                return;
            }
            state->redis_calls.submit([state] {
                if (!state->over) {
                    state->shared.renew_lock(state->lock, state->token, kResolveLockLife);
                }
            });
            arm(state);
        });
    }

    std::shared_ptr<State> state_;
};

Resolution outcome_only(Outcome outcome, std::string detail = {}) {
    Resolution resolution;
    resolution.outcome = outcome;
    resolution.detail = std::move(detail);
    return resolution;
}

// The page's answer that the instances share, when there is one that `usable` takes.
std::optional<Resolution> shared_answer(SharedStore& shared, const std::string& page,
                                        const std::function<bool(const Resolution&)>& usable) {
    if (const std::optional<std::string> text = shared.get(page)) {
        if (std::optional<Resolution> kept = kept_answer_from_text(*text); kept && usable(*kept)) {
            service_metrics().count_cache_hit("shared");
            return kept;
        }
    }
    return std::nullopt;
}

// How long a waiter waits for word of another's resolve before it looks again: until the lock
// expires unless renewed (so that the lock of an instance that died is taken over as soon as it
// is gone), and never longer than the lock lives, nor beyond `until`.
std::chrono::milliseconds next_look(std::chrono::milliseconds lock_left,
                                    std::chrono::steady_clock::time_point until) {
    constexpr std::chrono::milliseconds kPastExpiry{20};
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return std::min(std::min(lock_left, kResolveLockLife) + kPastExpiry, left);
}

// Waits while another instance holds `lock` and resolves the page: its answer as soon as it
// is announced on `told`; timed out when the lock outlives `longest`; nothing when the lock
// goes without an answer that `usable` takes, or Redis goes (the caller looks again). Each
// look comes after `told` was subscribed, so an answer written before it is found by the look
// and one written after it is announced.
std::optional<Resolution> await_other_resolve(
    SharedStore& shared, SharedStore::ChannelWatch& told, const std::string& page,
    const std::string& lock, std::chrono::milliseconds longest,
    const std::function<bool(const Resolution&)>& usable) {
    const auto until = std::chrono::steady_clock::now() + longest;
    for (;;) {
        if (std::optional<Resolution> kept = shared_answer(shared, page, usable)) {
            return kept;
        }
        const std::optional<std::chrono::milliseconds> lock_left = shared.lock_life_left(lock);
        if (!lock_left) {
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return outcome_only(Outcome::timed_out, "another instance's resolve did not end");
        }
        told.wait_for(next_look(*lock_left, until));
    }
}

}  // namespace

std::optional<Resolution> AddressService::answer_without_worker(std::string_view raw_query,
                                                                bool query_overlong,
                                                                std::string& url) {
    if (query_overlong) {
        return outcome_only(Outcome::too_long);
    }
    const std::optional<std::string_view> kw = raw_kw_value(raw_query);
    if (!kw) {
        return outcome_only(Outcome::no_address);
    }
    if (kw->size() > kMaxWatchAddressBytes) {
        return outcome_only(Outcome::too_long);
    }
    WatchAddress address = normalise_watch_address(*kw);
    switch (address.problem) {
        case AddressProblem::none:
            url = std::move(address.url);
            return std::nullopt;
        case AddressProblem::empty:
            return outcome_only(Outcome::no_address);
        case AddressProblem::not_http:
            return outcome_only(Outcome::refused_scheme);
    }
    return outcome_only(Outcome::no_address);
}

Resolution AddressService::resolve_on_worker(const std::string& url,
                                             std::chrono::steady_clock::time_point start_by) {
    if (refuse_private_ && check_public_target(url) != TargetVerdict::allowed) {
        return outcome_only(Outcome::refused_private);
    }
    json request = {{"url", url}, {"allow_private", !refuse_private_}};
    // Only the cookies of the page's own site, and the site, beyond which the worker sends
    // none of them.
    const CookieJar::ForSite cookies = cookies_for(url);
    if (!cookies.cookies.empty()) {
        request["cookies"] = cookies.for_worker();
        request["cookie_site"] = cookies.site;
    }
    const auto started = std::chrono::steady_clock::now();
    const PoolAnswer answer = pool_.resolve(request, start_by);
    if (answer.kind != PoolAnswer::Kind::busy) {
        service_metrics().observe_resolve(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    switch (answer.kind) {
        case PoolAnswer::Kind::reply: {
            Resolution resolution = resolution_from_reply(answer.reply);
            plan(resolution, url, !cookies.cookies.empty());
            return resolution;
        }
        case PoolAnswer::Kind::busy:
            return outcome_only(Outcome::busy, answer.detail);
        case PoolAnswer::Kind::timed_out:
            return outcome_only(Outcome::timed_out, answer.detail);
        case PoolAnswer::Kind::crashed:
            return outcome_only(Outcome::crashed, answer.detail);
    }
    return outcome_only(Outcome::crashed);
}

void AddressService::plan(Resolution& resolution, const std::string& url, bool with_cookies) const {
    if (relays_.key == nullptr || resolution.outcome != Outcome::ok) {
        return;
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    plan_rows(resolution, {url, relays_.key, (now + relays_.lifetime).count(), with_cookies});
    resolution.thumbnail_path =
        image_relay_path(resolution.thumbnail, *relays_.key, (now + relays_.lifetime).count());
}

CookieJar::ForSite AddressService::cookies_for(const std::string& url) const {
    return cookies_ != nullptr ? cookies_->for_site_of_url(url) : CookieJar::ForSite{};
}

std::string AddressService::kept_key(const std::string& url) const {
    const std::string digest = cookies_for(url).digest;
    return page_key(url) + (digest.empty() ? "" : " cookies=" + digest);
}

std::optional<Resolution> AddressService::relay_page(const RelayTicket& ticket,
                                                     const RelaySource* refused,
                                                     RelayLookup& failed, bool may_resolve,
                                                     bool& needs_read) {
    const std::string key = kept_key(ticket.page);
    const auto offers_other = [&ticket, refused](const Resolution& resolution) {
        if (refused == nullptr) {
            return true;
        }
        const std::optional<RelaySource> source = relay_source_of(resolution, ticket);
        return !source || source->inputs.size() != refused->inputs.size() ||
               !std::equal(source->inputs.begin(), source->inputs.end(), refused->inputs.begin(),
                           [](const RelayInput& a, const RelayInput& b) { return a.url == b.url; });
    };
    std::optional<Resolution> page = kept_.cache.find(key);
    if (page && offers_other(*page) && row_of(*page, ticket) != nullptr) {
        service_metrics().count_cache_hit("instance");
        return page;
    }
    if (!may_resolve) {
        needs_read = true;
        return std::nullopt;
    }
    page = resolve_or_wait(ticket.page, key, offers_other);
    if (page->outcome != Outcome::ok) {
        failed = {std::nullopt, false,
                  "the page could not be read again: " +
                      outcome_message(*page, pool_.options().time_limit),
                  page->outcome == Outcome::proxy_failed};
        return std::nullopt;
    }
    return page;
}

RelayLookup AddressService::relay_source(const RelayTicket& ticket, const RelaySource* refused) {
    bool needs_read = false;
    RelayLookup kept = relay_source_from(ticket, refused, false, needs_read);
    return needs_read ? relay_source_read(ticket, refused) : kept;
}

RelayLookup AddressService::relay_source_read(const RelayTicket& ticket,
                                              const RelaySource* refused) {
    struct Read {
        OneShot done;
        RelayLookup found;
    };
    const RelayLookup busy{std::nullopt, false, "the service is busy: try again in a moment", false,
                           true};
    auto read = std::make_shared<Read>();
    const std::optional<RelaySource> refused_source =
        refused != nullptr ? std::optional<RelaySource>(*refused) : std::nullopt;
    const bool queued = reads_.submit(
        std::chrono::steady_clock::now() + wait_limit_,
        [this, read, ticket, refused_source] {
            bool unused = false;
            try {
                read->found = relay_source_from(ticket, refused_source ? &*refused_source : nullptr,
                                                true, unused);
            } catch (const std::exception&) {
                read->found = {std::nullopt, false, "the page could not be read again"};
            }
            read->done.mark_done();
        },
        [read, busy] {
            read->found = busy;
            read->done.mark_done();
        });
    if (!queued) {
        service_metrics().count_refusal("queue");
        return busy;
    }
    // Its start is bounded by the wait limit and the read by the time limit, with another
    // instance's read of the page awaited for as long (resolve_shared): this bound is never met.
    const auto longest =
        wait_limit_ * 2 + pool_.options().time_limit * 2 + std::chrono::seconds(10);
    if (!read->done.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(longest))) {
        return {std::nullopt, false, "the page could not be read again in time"};
    }
    return read->found;
}

RelayLookup AddressService::relay_source_from(const RelayTicket& ticket, const RelaySource* refused,
                                              bool may_resolve, bool& needs_read) {
    RelayLookup failed;
    const std::optional<Resolution> page =
        relay_page(ticket, refused, failed, may_resolve, needs_read);
    if (!page) {
        return failed;
    }
    const MediaAddress* row = row_of(*page, ticket);
    if (row == nullptr) {
        return format_gone(ticket);
    }
    if (!row->part_page) {
        return {relay_source_of(*page, ticket), false, {}};
    }
    // The part's best, from its own page, kept or resolved like any page. A part is followed
    // from the page that lists it only: a part's page that lists parts again (itself, the page
    // before it, the next one of a chain) ends here, so that no address costs more than the
    // page and one part, and a page that names itself cannot make the lookup go round for ever.
    const RelayTicket part{row->url, 0, std::string(kBestOfPart), ticket.expires};
    const std::optional<Resolution> part_page =
        relay_page(part, refused, failed, may_resolve, needs_read);
    if (!part_page) {
        return failed;
    }
    const MediaAddress* best = row_of(*part_page, part);
    const bool lists_parts = std::any_of(
        part_page->addresses.begin(), part_page->addresses.end(),
        [](const MediaAddress& address) { return address.part_page || address.part > 0; });
    if (lists_parts) {
        write_log_line(utc_now() + " relay part-lists-parts page=" + log_text(ticket.page) +
                       " part=" + log_text(part.page));
        return {std::nullopt, false, std::string(kPartListsParts)};
    }
    if (best == nullptr) {
        return format_gone(part);
    }
    RelayLookup found{relay_source_of(*part_page, part), false, {}};
    if (found.source) {
        found.source->title = part_file_title(page->title, *row);
    }
    return found;
}

RelayLookup AddressService::format_gone(const RelayTicket& ticket) {
    write_log_line(utc_now() + " relay format-gone page=" + log_text(ticket.page) +
                   " format=" + log_text(ticket.format));
    return {std::nullopt, true, "the page no longer offers this format: read the page again"};
}

Resolution AddressService::resolve_or_wait(const std::string& url, const std::string& key,
                                           const Usable& usable) {
    auto answer = std::make_shared<std::promise<Resolution>>();
    std::future<Resolution> awaited = answer->get_future();
    if (!kept_.cache.lead_or_wait(
            key, [answer](const Resolution& resolution) { answer->set_value(resolution); })) {
        return awaited.get();
    }
    Resolution resolution;
    try {
        resolution =
            resolve_shared(url, key, std::chrono::steady_clock::now() + wait_limit_, usable);
    } catch (...) {
        // Those that wait for this resolve are answered, and the page's next reader resolves it.
        kept_.cache.finish(key, outcome_only(Outcome::crashed, "the resolve failed"));
        throw;
    }
    kept_.cache.finish(key, resolution);
    return resolution;
}

Answer AddressService::render(Resolution resolution, bool as_json,
                              const std::string& service_address) const {
    for (MediaAddress& address : resolution.addresses) {
        if (!address.relay_path.empty()) {
            if (address.part_page) {
                address.part_page_url = address.url;
            }
            // A client that names the file by its address (wget, curl -O, a phone's browser)
            // saves it under the name the relay gives it too.
            address.url = service_address + address.relay_path + "/" +
                          ascii_name({resolution.title, resolution.video_id,
                                      row_of_label(address.label), address.ext});
        }
        if (!address.made_key.empty() && made_sizes_) {
            if (const std::optional<std::uint64_t> made = made_sizes_(address.made_key)) {
                address.size = static_cast<std::int64_t>(*made);
                address.size_is_estimate = false;
            }
        }
    }
    if (!resolution.thumbnail_path.empty()) {
        resolution.thumbnail = service_address + resolution.thumbnail_path;
    }
    const std::string message = outcome_message(resolution, pool_.options().time_limit);
    Answer answer;
    answer.status = outcome_status(resolution.outcome);
    answer.outcome = outcome_name(resolution.outcome);
    answer.addresses = resolution.outcome == Outcome::ok ? resolution.addresses.size() : 0;
    if (as_json) {
        answer.content_type = "application/json; charset=utf-8";
        json body = resolution_to_json(resolution, message);
        if (const std::string notice = web_notice(resolution, pool_.options().time_limit);
            !notice.empty()) {
            body["notice"] = notice;
        }
        answer.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
        answer.body += '\n';
    } else {
        answer.content_type = "text/html; charset=GBK";
        answer.body = render_result_page(resolution, message);
    }
    return answer;
}

void AddressService::answer_parse(std::string_view raw_query, bool query_overlong, bool as_json,
                                  std::chrono::steady_clock::time_point arrived,
                                  const std::string& service_address, Reply reply) {
    std::string url;
    if (const std::optional<Resolution> early =
            answer_without_worker(raw_query, query_overlong, url)) {
        reply(render(*early, as_json, service_address));
        return;
    }
    const std::string key = kept_key(url);
    if (std::optional<Answer> kept = kept_answer(key, as_json, service_address)) {
        service_metrics().count_cache_hit("instance");
        reply(std::move(*kept));
        return;
    }
    // Every reader of the page gets the answer of one resolve: this read's, or the one that is
    // in progress.
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    const auto deliver = [this, shared_reply, as_json, service_address](const Resolution& found) {
        (*shared_reply)(render(found, as_json, service_address));
    };
    if (!kept_.cache.lead_or_wait(key, deliver)) {
        return;
    }
    const auto start_by = arrived + wait_limit_;
    const auto busy = [this, key, deliver](const char* why) {
        const Resolution answer = outcome_only(Outcome::busy, why);
        kept_.cache.finish(key, answer);
        deliver(answer);
    };
    const bool queued = reads_.submit(
        start_by,
        [this, key, deliver, url = std::move(url), start_by] {
            const Resolution answer =
                resolve_shared(url, key, start_by, [](const Resolution&) { return true; });
            kept_.cache.finish(key, answer);
            deliver(answer);
        },
        [busy] { busy("no free worker"); });
    if (!queued) {
        service_metrics().count_refusal("queue");
        busy("too many reads waiting");
    }
}

std::optional<Answer> AddressService::kept_answer(const std::string& key, bool as_json,
                                                  const std::string& service_address) const {
    const std::string form = (as_json ? "json " : "page ") + service_address;
    if (std::optional<Answer> made = kept_.cache.rendering(key, form)) {
        return made;
    }
    std::optional<Resolution> kept = kept_.cache.find(key);
    if (!kept) {
        return std::nullopt;
    }
    Answer answer = render(std::move(*kept), as_json, service_address);
    kept_.cache.keep_rendering(key, form, answer);
    return answer;
}

Resolution AddressService::resolve_shared(const std::string& url, const std::string& key,
                                          std::chrono::steady_clock::time_point start_by,
                                          const Usable& usable) {
    SharedStore* shared = kept_.shared;
    if (shared == nullptr || kept_.cache.keep_for().count() <= 0) {
        return resolve_on_worker(url, start_by);
    }
    const std::string page = redis_keys::page(key);
    const std::string lock = redis_keys::resolving(key);
    const std::string resolved = redis_keys::resolved(key);
    const auto longest = wait_limit_ + pool_.options().time_limit;
    // Whose the lock is: another instance's lock, taken after this one's expired, stays.
    const std::string token = SharedStore::new_lock_token();
    // Another instance is resolving the page: its answer is awaited, as long as its resolve
    // may take, unless its lock goes without an answer. The lock lives only a few seconds unless
    // its instance keeps renewing it, so one that died holds nobody up for long.
    std::unique_ptr<SharedStore::ChannelWatch> told;  // from the first lock of another's on
    for (;;) {
        if (std::optional<Resolution> kept = shared_answer(*shared, page, usable)) {
            return std::move(*kept);
        }
        const std::optional<bool> locked = shared->take_lock(lock, token, kResolveLockLife);
        if (!locked || *locked) {
            break;  // Redis is gone, or the resolve is this instance's
        }
        if (!told) {
            told = shared->watch(resolved);
        }
        if (std::optional<Resolution> answer =
                await_other_resolve(*shared, *told, page, lock, longest, usable)) {
            return std::move(*answer);
        }
    }
    Resolution answer;
    {
        const LockRenewal renewal(loop_, redis_calls_, *shared, lock, token);
        answer = resolve_on_worker(url, start_by);
    }
    if (is_kept_answer(answer)) {
        shared->set(page, kept_answer_text(answer), kept_.cache.keep_for());
    }
    shared->release_lock(lock, token, resolved);
    return answer;
}

Answer AddressService::answer_limited(bool as_json, std::chrono::seconds retry_after) const {
    // The seconds to wait, for the web page's sentence.
    Answer answer =
        render(outcome_only(Outcome::limited, std::to_string(retry_after.count())), as_json, {});
    answer.retry_after = retry_after;
    return answer;
}

void AddressService::measure_state(std::size_t relays_running) {
    const WorkerPool::Health health = pool_.health();
    service_metrics().set_state(static_cast<double>(reads_.waiting() + kept_.cache.waiting()),
                                static_cast<double>(health.busy),
                                static_cast<double>(relays_running));
}

Answer AddressService::answer_health(bool redis_reached) {
    const WorkerPool::Health health = pool_.health();
    const bool has_room = reads_.has_room();
    const bool ready = !draining_ && health.serving > 0 && has_room;
    Answer answer;
    answer.status = ready ? 200 : 503;
    answer.outcome = ready       ? "ready"
                     : draining_ ? "draining"
                     : !has_room ? "queue-full"
                                 : "no-worker";
    answer.content_type = "application/json; charset=utf-8";
    answer.body = json{{"ready", ready},
                       {"workers", health.workers},
                       {"ready_workers", health.ready},
                       {"serving_workers", health.serving},
                       {"waiting_reads", reads_.waiting()},
                       {"draining", draining_.load()},
                       {"shared_state", kept_.shared == nullptr ? "off"
                                        : redis_reached         ? "redis"
                                                                : "local: redis is gone"},
                       {"resolver", health.version},
                       {"cookies", cookies_ != nullptr ? cookies_->summary() : json("off")}}
                      .dump(-1, ' ', false, json::error_handler_t::replace);
    answer.body += '\n';
    return answer;
}

}  // namespace qinglan::service
