/*
 * Runs the service program as a child process on a loopback port and talks to it from the tests
 * over raw HTTP/1.1, with helpers that read /proc for memory and child processes. Each
 * ServiceProcess gets its own log file and cache folder inside one temporary directory shared by
 * the test program. The constructor calls start up to three times, then may poll /healthz until it
 * answers 200. start picks a port, spawns the program with standard error going to the log, and
 * returns once any HTTP answer comes or the child exits. stop, which the destructor also calls,
 * sends SIGTERM, then SIGKILL after ten seconds, and reaps the child.
 */
#include "service/tests/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qinglan::service::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ASCII-only and independent of locale, so header names compare case-insensitively the same way on
// every machine.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int milliseconds_until(Clock::time_point deadline) {
    // Rounds up, so a deadline 0.3 ms away gives 1 ms and not 0; a deadline already passed gives
    // 0, which makes poll return at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::uint16_t free_loopback_port() {
    // Binding port 0 lets the kernel choose a free port, which getsockname reads back. The port is
    // free only at that moment, so the constructor retries when another program takes it first.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (probe < 0 || bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    close(probe);
    return ntohs(address.sin_port);
}

std::string HttpReply::header(std::string_view name) const {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(':');
        // Only a line whose first colon sits exactly at the name's length can match, so for name
        // "content-type" the line "Content-Length: 5" is skipped without comparing characters.
        if (colon != name.size()) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 0; i < colon; ++i) {
            same = same && lower(line[i]) == lower(name[i]);
        }
        if (same) {
            // Trims leading spaces, trailing spaces and the CR that getline leaves: "Content-Type:
            // text/html\r" gives "text/html".
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ')) {
                value.erase(0, 1);
            }
            while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) {
                value.pop_back();
            }
            return value;
        }
    }
    return {};
}

int connect_to_loopback(std::uint16_t port, const char* from) {
    const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // The source is bound to the chosen 127.x address with port 0, so the kernel picks the local
    // port while the service sees that address as the client.
    inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (peer < 0 || bind(peer, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0 ||
        connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (peer >= 0) {
            close(peer);
        }
        return -1;
    }
    return peer;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // A line such as "VmRSS:    1234 kB": atol skips the spaces and stops before "kB",
            // giving 1234.
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

// Each thread's children file lists only that thread's children, so every task is read. The
// error_code makes a process that has gone yield an empty list instead of throwing.
std::vector<pid_t> child_processes(pid_t pid) {
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child = 0; list >> child;) {
            children.push_back(child);
        }
    }
    return children;
}

HttpReply http_get(std::uint16_t port, std::string_view target, std::string_view extra_headers,
                   std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    HttpReply reply;
    const int peer = connect_to_loopback(port);
    if (peer < 0) {
        return reply;
    }
    std::string request = "GET ";
    request += target;
    request += " HTTP/1.1\r\n";
    // The extra headers may name a Host of their own.
    if (!extra_headers.starts_with("Host:") &&
        extra_headers.find("\r\nHost:") == std::string_view::npos) {
        request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    }
    request += extra_headers;
    // Connection: close makes the service end the connection after one answer, so reading until
    // recv returns 0 collects the whole reply.
    request += "Connection: close\r\n\r\n";
    std::string_view rest = request;
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a peer that closed into an error return instead of a SIGPIPE that
        // would end the test program.
        const ssize_t sent = send(peer, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            close(peer);
            return reply;
        }
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    std::string received;
    char buffer[65536];
    for (;;) {
        pollfd entry{peer, POLLIN, 0};
        // A timeout or poll error ends the read, but what has already arrived is still parsed
        // below.
        if (poll(&entry, 1, milliseconds_until(deadline)) <= 0) {
            break;
        }
        const ssize_t count = recv(peer, buffer, sizeof(buffer), 0);
        if (count <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(count));
    }
    close(peer);
    const std::size_t head_end = received.find("\r\n\r\n");
    // Anything that is not a complete HTTP/1.x head leaves status 0, meaning no answer.
    if (received.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) {
        return reply;
    }
    // Reads the number after the first space: "HTTP/1.1 404 Not Found" gives 404.
    reply.status = std::atoi(received.c_str() + received.find(' ') + 1);
    // The head keeps the CRLF of its last header, so every header line ends alike; the body starts
    // after the blank line.
    reply.head = received.substr(0, head_end + 2);
    reply.body = received.substr(head_end + 4);
    return reply;
}

std::vector<std::string> with_fake_resolver(std::vector<std::string> more) {
    std::vector<std::string> args = {"--resolver", QINGLAN_FAKE_RESOLVER};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::string temporary_path(std::string_view name) {
    // Made on first use and removed with everything in it when the test program ends.
    struct TemporaryDirectory {
        std::string path;
        TemporaryDirectory() {
            path =
                (std::filesystem::temp_directory_path() / "qinglan-service-test-XXXXXX").string();
            // mkdtemp replaces the six X's in place, which is why it is given the string's own
            // writable buffer.
            if (mkdtemp(path.data()) == nullptr) {
                throw std::runtime_error("no temporary directory");
            }
        }
        ~TemporaryDirectory() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    // A function-local static is made on the first call and destroyed at program exit, so every
    // service's log and cache under it is removed with it.
    static const TemporaryDirectory directory;
    return directory.path + "/" + std::string(name);
}

ServiceProcess::ServiceProcess(std::vector<std::string> args, std::vector<std::string> environment,
                               bool wait_until_ready) {
    static int serial = 0;
    // The test program's pid plus a counter keeps names apart, both between instances here and
    // between test programs run at once, e.g. service-4321-1 then service-4321-2.
    const std::string name = "service-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    log_path_ = temporary_path(name + ".log");
    // A cache folder of its own, where it keeps its made files: services that run at once
    // would otherwise share the user's, and only the first could keep any.
    const std::string cache = temporary_path(name + "-cache");
    std::filesystem::create_directories(cache);
    environment.insert(environment.begin(), "CACHE_DIRECTORY=" + cache);
    // Another program may take the free port before the service binds it; then try another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // start returns false only when the spawn failed or the child exited before answering;
        // pid_ is then -1.
        if (start(args, environment)) {
            break;
        }
        stop();
    }
    if (pid_ < 0) {
        throw std::runtime_error("the service did not start:\n" + log());
    }
    if (!wait_until_ready) {
        return;
    }
    const auto deadline = Clock::now() + 60s;
    // An answer other than 200, or no answer at all, keeps the loop going; only the child exiting
    // or the 60 s deadline ends it early.
    while (http_get(port_, "/healthz").status != 200) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the service ended:\n" + log());
        }
        if (Clock::now() > deadline) {
            throw std::runtime_error("the service's workers never got ready:\n" + log());
        }
        std::this_thread::sleep_for(50ms);
    }
}

bool ServiceProcess::start(const std::vector<std::string>& args,
                           const std::vector<std::string>& environment) {
    // A new port on each attempt, since the one before may be the one that was taken.
    port_ = free_loopback_port();
    std::vector<std::string> words = {QINGLAN_SERVICE_PROGRAM, "--listen",
                                      "127.0.0.1:" + std::to_string(port_)};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // The given variables come first, then every variable this process inherited.
    std::vector<std::string> variables(environment);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        variables.emplace_back(*variable);
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads /dev/null and standard output is inherited. Standard error truncates
    // the log, so the log keeps only the latest attempt's output.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn does no PATH search, so argv[0] must be a path to the program.
    const int failure = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) {
        pid_ = -1;
        return false;
    }
    // A service that cannot listen ends at once; one that can answers soon.
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        // Any status, even 503, shows the port is this service's. After ten seconds without an
        // answer start still returns true and leaves the judgement to the constructor.
        if (http_get(port_, "/healthz", {}, 1s).status != 0) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void ServiceProcess::stop() {
    if (pid_ < 0) {
        return;
    }
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 10s;
    int status = 0;
    // waitpid returns 0 while the child runs; its pid, or -1 once it has been reaped elsewhere,
    // ends the wait.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
}

ServiceProcess::~ServiceProcess() {
    stop();
}

std::string ServiceProcess::base_address() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/parse.php?kw=";
}

std::string ServiceProcess::log() const {
    std::ifstream file(log_path_, std::ios::binary);
    std::ostringstream content;
    // The sanitizer build's runtime says once, as the first coroutine switches stacks, that it
    // follows such switches as well as it can: a notice of the test build's, not the service's.
    static constexpr std::string_view kSwitchNotice =
        "WARNING: ASan doesn't fully support makecontext/swapcontext functions";
    for (std::string line; std::getline(file, line);) {
        // Drops only lines that both start with "==" and contain the notice; every other line is
        // kept, each ending in a newline.
        if (!(line.starts_with("==") && line.find(kSwitchNotice) != std::string::npos)) {
            content << line << '\n';
        }
    }
    return content.str();
}

}  // namespace qinglan::service::testing
