// One resolver worker as the service runs it, for the tests that speak to a worker directly:
// the service's worker pool with one worker, confined, whose fetcher refuses private targets
// only where a request says so ("allow_private": false). It speaks the worker's own line
// protocol: first {"ready": true, "version": "…"} (or {"ready": false, "error": "…"}), then an
// answer line for each request line, the pool's answer for the worker.
//
//     worker_host --confine PATH [--site-proxy SUFFIX=URL]... -- RESOLVER [ARGUMENT...]
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/resolve/worker_pool.h"

namespace {

using namespace qinglan::service;
using nlohmann::json;

constexpr std::chrono::seconds kReadyTime{60};
constexpr std::chrono::seconds kTimeLimit{60};

void answer(const json& line) {
    std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
}

// What the pool says when it does not have the worker's answer.
json failure(const PoolAnswer& answered) {
    return {{"ok", false}, {"kind", "failed"}, {"message", answered.detail}};
}

}  // namespace

int main(int argc, char** argv) {
    PoolOptions options;
    options.workers = 1;
    options.time_limit = kTimeLimit;
    options.worker_memory_limit = std::size_t{1024} << 20;
    options.confinement = PoolOptions::Confinement{{}, false, {}};
    int at = 1;
    for (; at + 1 < argc && std::string_view(argv[at]) != "--"; at += 2) {
        const std::string_view option = argv[at];
        std::string problem;
        if (option == "--confine") {
            options.confinement->launcher = argv[at + 1];
        } else if (option != "--site-proxy" ||
                   !options.confinement->site_proxies.add(argv[at + 1], problem)) {
            std::fprintf(stderr, "worker_host: bad option %s %s\n", argv[at], problem.c_str());
            return 2;
        }
    }
    for (++at; at < argc; ++at) {
        options.command.emplace_back(argv[at]);
    }
    WorkerPool pool(options);
    const auto until = Clock::now() + kReadyTime;
    WorkerPool::Health health = pool.health();
    while (health.ready == 0 && health.version.empty() && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        health = pool.health();
    }
    if (health.ready == 0) {
        answer({{"ready", false}, {"error", health.version}});
        return 1;
    }
    answer({{"ready", true}, {"version", health.version}});
    std::string line;
    while (std::getline(std::cin, line)) {
        const PoolAnswer answered =
            pool.resolve(json::parse(line, nullptr, false), Clock::now() + kTimeLimit);
        answer(answered.kind == PoolAnswer::Kind::reply ? answered.reply : failure(answered));
    }
    return 0;
}
