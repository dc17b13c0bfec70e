#include "service/resolve/worker_pool.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>

#include "service/log_line.h"
#include "service/relay/media_process.h"

namespace qinglan::service {

using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kStoppedRecheck{250};
// How long replace_lost_workers waits after starting a worker in place of a lost one before it
// starts another: the first pause, doubled after each start while none of the slot's workers
// gets ready, up to the longest.
constexpr std::chrono::milliseconds kFirstPause{1'000};
constexpr std::chrono::milliseconds kLongestPause{60'000};

// The worker's first line: {"ready": true, "version": "…"}, or {"ready": false, "error": "…"}
// from a worker that cannot work; `version` gets what it says about itself.
bool is_ready_line(const std::string& line, std::string& version) {
    const json hello = json::parse(line, nullptr, false);
    if (!hello.is_object()) {
        return false;
    }
    const auto ready = hello.find("ready");
    const bool is_ready = ready != hello.end() && ready->is_boolean() && ready->get<bool>();
    const auto reported = hello.find(is_ready ? "version" : "error");
    if (reported != hello.end() && reported->is_string()) {
        version = (is_ready ? "" : "not ready: ") + reported->get<std::string>();
    }
    return is_ready;
}

// True while the process is stopped by a signal or traced: it takes no request until someone
// continues it. Its state is the field after the parenthesised command name in /proc/PID/stat.
bool is_stopped(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size()) {
        return false;
    }
    const char state = line[name_end + 2];
    return state == 'T' || state == 't';
}

// The most connections that the confined workers' fetcher serves at once: a worker's own and
// its browser checks (up to 64 at once).
constexpr std::size_t kFetchesPerWorker = 80;

bool is_true(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The site beyond which no request of the resolve carries a Cookie header: the request's
// "cookie_site" (lower case) when it gives cookies, else none ("").
std::string cookie_site_of(const json& request) {
    const auto cookies = request.find("cookies");
    const auto site = request.find("cookie_site");
    if (cookies == request.end() || !cookies->is_array() || cookies->empty() ||
        site == request.end() || !site->is_string()) {
        return {};
    }
    std::string lower = site->get<std::string>();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// A resolve that failed once the fetcher had stopped one of its fetches is answered as that
// rule's: its target was refused as not public, or its site's proxy failed. The worker cannot
// tell these apart from a site's own failures, whatever networking its yt-dlp uses; the
// fetcher saw them.
void answer_as_stopped(json& reply, const FetchProxy::WorkerRules& rules) {
    const auto [stop, message] = rules.stopped();
    const auto kind = reply.find("kind");
    if (is_true(reply, "ok") || kind == reply.end() || !kind->is_string() ||
        (*kind != "failed" && *kind != "unsupported" && *kind != "too_large")) {
        return;
    }
    switch (stop) {
        case FetchProxy::WorkerRules::Stop::none:
            return;
        case FetchProxy::WorkerRules::Stop::refused:
            reply = {{"ok", false}, {"kind", "refused"}, {"message", message}};
            return;
        case FetchProxy::WorkerRules::Stop::proxy_failed:
            reply = {{"ok", false}, {"kind", "proxy_failed"}, {"message", message}};
            return;
    }
}

}  // namespace

WorkerPool::WorkerPool(PoolOptions options)
    : options_(std::move(options)), command_(options_.command) {
    if (options_.confinement) {
        fetcher_ = std::make_unique<FetchProxy>(
            options_.confinement->refuse_private,
            std::max<std::size_t>(options_.workers, 1) * kFetchesPerWorker, std::size_t{4} << 20,
            nullptr, options_.confinement->site_proxies, options_.loop);
        confinement_ = WorkerConfinement{options_.confinement->launcher, fetcher_.get()};
        // The fetcher's address as the worker sees it, in its own namespace, and the authority
        // that signs what the fetcher shows it for https sites (a PEM starts with "-", so it
        // goes in one word with its option's name).
        command_.insert(command_.end(),
                        {"--fetcher", "http://127.0.0.1:" + std::to_string(kConfinedFetcherPort),
                         "--fetcher-authority=" + fetcher_->authority_pem()});
    }
    slots_.resize(std::max<std::size_t>(options_.workers, 1));
    for (Slot& slot : slots_) {
        slot.process = start_worker();
        slot.pid = slot.process ? slot.process->pid() : -1;
    }
}

WorkerPool::Slot* WorkerPool::free_slot() {
    // A stopped worker would hold the request until the time limit: another one, or a wait for
    // one, serves it better.
    // A ready one first: a worker that is still starting would make the read wait for it.
    Slot* starting = nullptr;
    for (Slot& slot : slots_) {
        if (slot.in_use || is_stopped(slot.pid)) {
            continue;
        }
        if (slot.ready) {
            return &slot;
        }
        starting = starting != nullptr ? starting : &slot;
    }
    return starting;
}

WorkerPool::~WorkerPool() = default;

std::unique_ptr<WorkerProcess> WorkerPool::start_worker() {
    std::string error;
    std::unique_ptr<WorkerProcess> started = WorkerProcess::start(
        command_, error, options_.worker_memory_limit, confinement_ ? &*confinement_ : nullptr);
    // Said once for each new reason (a kernel that refuses the namespaces, say): a worker that
    // cannot be kept in is not run at all, and the pool tries again each time one is needed.
    std::lock_guard lock(start_problem_mutex_);
    if (!started && error != start_problem_) {
        write_log_line(utc_now() + " worker=not-started problem=\"" + log_text(error) + "\"");
    }
    start_problem_ = started ? std::string() : error;
    return started;
}

bool WorkerPool::await_ready(WorkerProcess& process, Clock::time_point deadline) {
    std::string line;
    if (process.read_line(line, deadline) != WorkerProcess::ReadResult::line) {
        return false;
    }
    std::string version;
    const bool ready = is_ready_line(line, version);
    if (!version.empty()) {
        std::lock_guard lock(mutex_);
        version_ = version;
    }
    return ready;
}

PoolAnswer WorkerPool::resolve(const json& request, Clock::time_point start_by) {
    Slot* slot = nullptr;
    Taken taken;
    {
        std::unique_lock lock(mutex_);
        // A stopped worker gives no notice when it is continued, so the wait looks again now
        // and then.
        while (!slot_freed_.wait_until(lock, std::min(start_by, Clock::now() + kStoppedRecheck),
                                       [&] { return free_slot() != nullptr; })) {
            if (Clock::now() >= start_by) {
                return {PoolAnswer::Kind::busy, {}, "no free worker"};
            }
        }
        slot = free_slot();
        slot->in_use = true;
        // The worker is this request's alone until it is handed back, so it is used without
        // the lock; the slot keeps saying whether it was ready for health checks meanwhile.
        taken.process = std::move(slot->process);
        taken.ready = slot->ready;
        if (slot->refused) {
            taken.process.reset();  // its first line is taken: a new worker is started for it
        }
    }
    PoolAnswer answer = run(taken, request);
    {
        std::lock_guard lock(mutex_);
        slot->process = std::move(taken.process);
        slot->pid = slot->process ? slot->process->pid() : -1;
        slot->ready = taken.ready;
        slot->refused = false;
        slot->in_use = false;
        if (slot->ready) {
            slot->pause = {};
        }
    }
    slot_freed_.notify_one();
    return answer;
}

PoolAnswer WorkerPool::run(Taken& worker, const json& request) {
    const Clock::time_point deadline = Clock::now() + options_.time_limit;
    const auto replace = [&](PoolAnswer::Kind kind, std::string detail) {
        worker.process = start_worker();
        worker.ready = false;
        return PoolAnswer{kind, {}, std::move(detail)};
    };

    // A worker that died while it was idle took no request with it: start another one.
    if (!worker.process || worker.process->has_exited()) {
        worker.process = start_worker();
        worker.ready = false;
        if (!worker.process) {
            return {PoolAnswer::Kind::crashed, {}, "the resolver cannot be started"};
        }
    }
    if (!worker.ready) {
        if (!await_ready(*worker.process, deadline)) {
            const bool late = Clock::now() >= deadline;
            return replace(late ? PoolAnswer::Kind::timed_out : PoolAnswer::Kind::crashed,
                           late ? "the worker did not get ready in time"
                                : "the worker ended before it was ready");
        }
        worker.ready = true;
    }
    FetchProxy::WorkerRules* rules = worker.process->fetcher_rules();
    if (rules != nullptr) {
        rules->begin(cookie_site_of(request), !is_true(request, "allow_private"));
    }
    if (!worker.process->write_line(request.dump(-1, ' ', false, json::error_handler_t::replace),
                                    deadline)) {
        return replace(PoolAnswer::Kind::crashed, "the worker did not take the request");
    }
    std::string line;
    switch (worker.process->read_line(line, deadline)) {
        case WorkerProcess::ReadResult::line:
            break;
        case WorkerProcess::ReadResult::timed_out:
            return replace(PoolAnswer::Kind::timed_out, "killed at the time limit");
        case WorkerProcess::ReadResult::closed:
            return replace(PoolAnswer::Kind::crashed, "the worker ended without an answer");
        case WorkerProcess::ReadResult::overlong:
            return replace(PoolAnswer::Kind::crashed, "the worker's answer was too long");
    }
    json reply = json::parse(line, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
        return replace(PoolAnswer::Kind::crashed, "the worker answered something that is no JSON");
    }
    if (rules != nullptr) {
        answer_as_stopped(reply, *rules);
    }
    return {PoolAnswer::Kind::reply, std::move(reply), {}};
}

void WorkerPool::take_ready_line(Slot& slot) {
    if (!slot.process || slot.ready || slot.refused) {
        return;
    }
    // Only what has already arrived: nothing here waits.
    std::string line;
    if (slot.process->read_line(line, Clock::now()) == WorkerProcess::ReadResult::line) {
        std::string version;
        slot.ready = is_ready_line(line, version);
        slot.refused = !slot.ready;
        if (slot.ready) {
            slot.pause = {};
        }
        if (!version.empty()) {
            version_ = version;
        }
    }
}

WorkerPool::Health WorkerPool::health() {
    std::lock_guard lock(mutex_);
    Health health;
    health.workers = slots_.size();
    for (Slot& slot : slots_) {
        health.busy += slot.in_use ? 1u : 0u;
        if (!slot.in_use) {
            take_ready_line(slot);
            if (slot.process && slot.process->has_exited()) {
                slot.ready = false;  // until replace_lost_workers or a read starts another
            }
        }
        if (slot.ready) {
            ++health.ready;
            health.serving += is_stopped(slot.pid) ? 0u : 1u;
        }
    }
    health.version = version_;
    return health;
}

void WorkerPool::stop_fetcher() {
    if (fetcher_) {
        fetcher_->stop();
    }
}

void WorkerPool::replace_lost_workers() {
    std::vector<Slot*> lost_slots;
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        for (Slot& slot : slots_) {
            if (slot.in_use) {
                continue;
            }
            take_ready_line(slot);
            const bool lost = !slot.process || slot.process->has_exited() || slot.refused;
            if (lost && now >= slot.next_start) {
                // Taken as a read takes it, so that no read waits for it while it starts.
                slot.in_use = true;
                lost_slots.push_back(&slot);
            }
        }
    }
    for (Slot* slot : lost_slots) {
        // Without the lock: a start waits for its launcher to hand its socket over.
        std::unique_ptr<WorkerProcess> started = start_worker();
        std::unique_ptr<WorkerProcess> ended;  // killed and reaped after the lock is let go
        {
            std::lock_guard lock(mutex_);
            ended = std::move(slot->process);
            slot->process = std::move(started);
            slot->pid = slot->process ? slot->process->pid() : -1;
            slot->ready = false;
            slot->refused = false;
            slot->in_use = false;
            // Until a worker of this slot is ready, each start waits longer for the next.
            slot->pause = std::clamp(slot->pause * 2, kFirstPause, kLongestPause);
            slot->next_start = Clock::now() + slot->pause;
        }
        slot_freed_.notify_one();
    }
}

}  // namespace qinglan::service
