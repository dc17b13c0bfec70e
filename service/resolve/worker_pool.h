// A small pool of long-lived resolver workers, so that a resolve costs what the resolve itself
// costs and not the start of a new resolver.
//
// There is one worker per slot, so at most `workers` resolves run at once. A request waits for a
// free worker until its start-by time and is answered "busy" otherwise; once started it has the
// time limit. A worker that overruns it, hangs, dies or answers nonsense is killed and a new one
// is started in its place at once, so that it is warm by the time the next request needs it.
//
// The line protocol: a worker first writes {"ready": true, "version": "…"} when it can take
// requests; then for every request line (one JSON object) it writes one answer line.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/relay/site_proxy.h"
#include "service/resolve/worker_process.h"

namespace qinglan::service {

struct PoolOptions {
    std::vector<std::string> command;  // the resolver program and its arguments
    std::size_t workers = 2;
    std::chrono::milliseconds time_limit{30'000};
    std::size_t worker_memory_limit = 0;  // bytes of address space for each worker; 0: no limit
    // How the workers are kept in: through `launcher` (qinglan-confine), every fetch of theirs
    // through the pool's own fetcher, which refuses private targets by `refuse_private` (and a
    // request's own "allow_private": false) and reaches the sites that have a proxy through it.
    // None: the workers run as they are (the tests' stand-in resolver, which fetches nothing).
    struct Confinement {
        std::string launcher;
        bool refuse_private = true;
        SiteProxies site_proxies;
    };
    std::optional<Confinement> confinement = std::nullopt;
    // Where the pool's fetcher serves the workers' connections, as coroutines; none: on threads.
    boost::asio::io_context* loop = nullptr;
};

struct PoolAnswer {
    enum class Kind {
        reply,      // the worker answered; `reply` holds its answer
        busy,       // no worker became free by the start-by time
        timed_out,  // the worker overran the time limit and was killed
        crashed,    // the worker died, could not be started or answered nonsense
    };
    Kind kind = Kind::crashed;
    nlohmann::json reply;
    std::string detail;  // what went wrong, for the log
};

class WorkerPool {
  public:
    // Starts every worker; they get ready in the background.
    explicit WorkerPool(PoolOptions options);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `request` on a free worker; waits for one until `start_by`.
    PoolAnswer resolve(const nlohmann::json& request, Clock::time_point start_by);

    struct Health {
        std::size_t ready = 0;    // workers that have said they are ready
        std::size_t serving = 0;  // of those, the ones that are not stopped (SIGSTOP)
        std::size_t busy = 0;     // resolving a page now
        std::size_t workers = 0;
        std::string version;  // what the workers last reported about themselves
    };
    // Only looks: it starts no worker and waits for nothing, so that /healthz and /metrics
    // cost nothing on the event loop.
    Health health();

    // Starts a new worker in place of each idle one that died or said that it cannot work, so
    // that the next read finds one warm; called now and then from a thread that may block.
    // (A read whose worker died replaces it itself.) A slot whose workers end or refuse before
    // they are ever ready gets its next one ever later (1 s, 2 s, 4 s ... up to a minute after
    // the last): what stops them (a yt-dlp that cannot be imported, a value that the worker
    // refuses) lasts until the operator acts, and the first line that said why stays in
    // health().version meanwhile.
    void replace_lost_workers();

    const PoolOptions& options() const { return options_; }

    // Stops the workers' fetcher (a service that stops, once its reads are answered): its
    // acceptor and connections end.
    void stop_fetcher();

  private:
    struct Slot {
        std::unique_ptr<WorkerProcess> process;
        bool ready = false;
        bool refused = false;  // its first line said that it cannot work
        bool in_use = false;
        pid_t pid = -1;  // the worker's, also while a request has it
        // replace_lost_workers starts no worker here before `next_start`, which its last start
        // put `pause` after itself; zero again once a worker of the slot is ready.
        Clock::time_point next_start{};
        std::chrono::milliseconds pause{0};
    };

    // A slot's worker while a request has it.
    struct Taken {
        std::unique_ptr<WorkerProcess> process;
        bool ready = false;
    };

    std::unique_ptr<WorkerProcess> start_worker();
    // A free slot whose worker can take a request now, or null.
    Slot* free_slot();
    bool await_ready(WorkerProcess& process, Clock::time_point deadline);
    // Takes an idle slot's first line if it has arrived; under the lock.
    void take_ready_line(Slot& slot);
    PoolAnswer run(Taken& worker, const nlohmann::json& request);

    PoolOptions options_;
    // The confined workers' fetcher, and what each worker is started with; before the slots, so
    // that it outlives every worker.
    std::unique_ptr<FetchProxy> fetcher_;
    std::optional<WorkerConfinement> confinement_;
    std::vector<std::string> command_;  // options_.command, and the fetcher's address if confined
    std::mutex start_problem_mutex_;
    std::string start_problem_;  // the last reason a worker could not be started, as logged
    std::mutex mutex_;
    std::condition_variable slot_freed_;
    std::vector<Slot> slots_;
    std::string version_;
};

}  // namespace qinglan::service
