// The channel from qinglan-confine to the service: a Unix socket of SOCK_SEQPACKET that carries
// one message, either the listening socket of the media process's namespace (the byte '+', with
// the descriptor as SCM_RIGHTS) or a line that says why there is none. Both ends go through
// this header, so that what one writes is what the other reads.
#pragma once

#include <sys/socket.h>

#include <cstring>
#include <string>
#include <string_view>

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

}  // namespace qinglan::service
