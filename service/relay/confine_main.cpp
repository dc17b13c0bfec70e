// qinglan-confine: starts a program (a relay's ffmpeg, a resolver worker) with no network but
// one listening socket that the service accepts on, and a cap on its memory.
//
//     qinglan-confine --memory BYTES --port PORT [--file-size BYTES] -- PROGRAM [ARGUMENT...]
//
// It enters a user and a network namespace of its own (no privilege needed where the kernel
// allows unprivileged user namespaces; as root it works the same way). The new namespace holds
// only a loopback interface: whatever a playlist names (tcp://, udp://, rtmp://, an intranet
// address, the service's own ports on the host), the program can reach nothing but the socket
// that this launcher makes there, 127.0.0.1:PORT, and a port that it opens itself can be reached
// by nobody. The listening socket goes to the service over descriptor 3 (a Unix socket, with
// SCM_RIGHTS); the service accepts on it and judges every request by its rules for public
// addresses. Then the memory cap is set (RLIMIT_AS), and with --file-size the largest file the
// program may write (RLIMIT_FSIZE: a write past it ends the program), and the program replaces
// this one.
//
// On a failure it sends a line that says why, with no descriptor, and exits with 127.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "service/relay/descriptor_channel.h"

namespace {

constexpr int kChannel = qinglan::service::kConfineChannel;
constexpr int kFailed = 127;

[[noreturn]] void fail(const std::string& what) {
    qinglan::service::send_reason(kChannel, what + ": " + std::strerror(errno));
    _exit(kFailed);
}

void bring_loopback_up() {
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) {
        fail("socket");
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(control, SIOCGIFFLAGS, &request) != 0) {
        fail("reading the loopback interface");
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(control, SIOCSIFFLAGS, &request) != 0) {
        fail("bringing the loopback interface up");
    }
    close(control);
}

int listen_on_loopback(std::uint16_t port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (listener < 0 ||
        bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 64) != 0) {
        fail("listening in the namespace");
    }
    return listener;
}

void hand_over(int listener) {
    if (!qinglan::service::send_descriptor(kChannel, listener)) {
        fail("handing the socket over");
    }
    close(listener);
    close(kChannel);
}

std::uint64_t number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') {
        errno = EINVAL;
        fail(std::string("not a number: ") + text);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t memory = 0;
    std::uint64_t port = 0;
    std::uint64_t file_size = 0;
    int program = 1;
    for (; program + 1 < argc && std::string_view(argv[program]) != "--"; program += 2) {
        const std::string_view option = argv[program];
        if (option == "--memory") {
            memory = number(argv[program + 1]);
        } else if (option == "--port") {
            port = number(argv[program + 1]);
        } else if (option == "--file-size") {
            file_size = number(argv[program + 1]);
        } else {
            errno = EINVAL;
            fail("unknown option " + std::string(option));
        }
    }
    ++program;  // past "--"
    if (program >= argc || port == 0 || port > 65535 || memory == 0) {
        errno = EINVAL;
        fail("usage: qinglan-confine --memory BYTES --port PORT -- PROGRAM [ARGUMENT...]");
    }
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        fail("a network namespace of its own");
    }
    bring_loopback_up();
    hand_over(listen_on_loopback(static_cast<std::uint16_t>(port)));
    const rlimit cap{memory, memory};
    if (setrlimit(RLIMIT_AS, &cap) != 0) {
        fail("the memory cap");
    }
    const rlimit file_cap{file_size, file_size};
    if (file_size != 0 && setrlimit(RLIMIT_FSIZE, &file_cap) != 0) {
        fail("the file size cap");
    }
    execv(argv[program], argv + program);
    fail(std::string("starting ") + argv[program]);
}
