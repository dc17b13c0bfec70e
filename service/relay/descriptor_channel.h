// The channel from qinglan-confine to the service: a Unix socket of SOCK_SEQPACKET that carries
// one message, either the listening socket of the media process's namespace (the byte '+', with
// the descriptor as SCM_RIGHTS) or a line that says why there is none. Both ends go through
// this header, so that what one writes is what the other reads.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "service/loop_coroutines.h"
#include "service/unique_fd.h"

namespace qinglan::service {

// One message's parts: its bytes and room for one descriptor.
class ChannelMessage {
  public:
    ChannelMessage(char* bytes, std::size_t size) : piece_{bytes, size} {
        header_.msg_iov = &piece_;
        header_.msg_iovlen = 1;
        header_.msg_control = control_;
        header_.msg_controllen = sizeof(control_);
    }
    ChannelMessage(const ChannelMessage&) = delete;
    ChannelMessage& operator=(const ChannelMessage&) = delete;

    msghdr* header() { return &header_; }

  private:
    iovec piece_;
    alignas(cmsghdr) char control_[CMSG_SPACE(sizeof(int))] = {};
    msghdr header_{};
};

// Sends `descriptor` on `channel`; false when it did not go.
inline bool send_descriptor(int channel, int descriptor) {
    char sign = '+';
    ChannelMessage message(&sign, 1);
    cmsghdr* part = CMSG_FIRSTHDR(message.header());
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(part), &descriptor, sizeof(int));
    return sendmsg(channel, message.header(), MSG_NOSIGNAL) == 1;
}

// Sends why there is no descriptor.
inline void send_reason(int channel, std::string_view why) {
    [[maybe_unused]] const ssize_t sent = send(channel, why.data(), why.size(), MSG_NOSIGNAL);
}

// The descriptor that the message waiting on `channel` holds, or none; then `why` is what the
// message said instead (empty when the channel closed without one).
inline UniqueFd receive_descriptor(int channel, std::string& why) {
    char words[512];
    ChannelMessage message(words, sizeof(words));
    const ssize_t count = recvmsg(channel, message.header(), MSG_CMSG_CLOEXEC);
    const cmsghdr* part = count > 0 ? CMSG_FIRSTHDR(message.header()) : nullptr;
    if (part != nullptr && part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS &&
        part->cmsg_len == CMSG_LEN(sizeof(int))) {
        int descriptor = -1;
        std::memcpy(&descriptor, CMSG_DATA(part), sizeof(int));
        return UniqueFd(descriptor);
    }
    why.assign(words, count > 0 ? static_cast<std::size_t>(count) : 0);
    return {};
}

// Where the program that qinglan-confine starts finds its channel to the service, and how long
// the launcher may take to make its namespace and hand its socket over.
inline constexpr int kConfineChannel = 3;
inline constexpr int kConfineTimeMs = 10'000;

// qinglan-confine's command line for `command`: its address space capped at `memory_bytes`, the
// largest file it may write at `file_bytes` (0: no cap), and the listener made at `port` of its
// own namespace.
inline std::vector<std::string> confined_command(const std::string& launcher,
                                                 std::uint64_t memory_bytes, std::uint16_t port,
                                                 std::uint64_t file_bytes,
                                                 const std::vector<std::string>& command) {
    std::vector<std::string> launched = {launcher, "--memory", std::to_string(memory_bytes),
                                         "--port", std::to_string(port)};
    if (file_bytes != 0) {
        launched.insert(launched.end(), {"--file-size", std::to_string(file_bytes)});
    }
    launched.push_back("--");
    launched.insert(launched.end(), command.begin(), command.end());
    return launched;
}

// The listening socket that the launcher sends over `channel` within kConfineTimeMs, or none,
// with `error` saying why (`what`: the program, as "the worker"; the launcher's own words when it
// sent any).
inline UniqueFd receive_confined_listener(int channel, std::string_view what, std::string& error) {
    pollfd entry{channel, POLLIN, 0};
    if (wait_ready(&entry, 1, kConfineTimeMs) <= 0) {
        error = std::string(what) + " was not confined in time";
        return {};
    }
    std::string why;
    UniqueFd listener = receive_descriptor(channel, why);
    if (!listener.valid()) {
        error = std::string(what) + " could not be confined" + (why.empty() ? "" : ": " + why);
    }
    return listener;
}

}  // namespace qinglan::service
