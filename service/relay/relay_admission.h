// Admission: which requests at a relay address get a relay. The address is read (the relay
// address, its label and sealed ticket, and a made file's seal), a ticket that is forged, altered
// or expired is refused, and so is a download past the caps (download_groups.h); each refusal is
// a short answer with its outcome for the log. A connection that is admitted is one of its
// download's until its answer is out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/answer.h"
#include "service/relay/download_groups.h"
#include "service/relay/relay_ticket.h"

namespace qinglan::service {

// "/v/<label>/<sealed>[/<seal>/<name>]" or "/v/<label>/<sealed>/<file name>", in parts: views
// into the request's path.
struct RelayAddress {
    std::string_view relay_path;  // "/v/<label>/<sealed>": the address its download is counted by
    std::string_view label;
    std::string_view sealed;
    // At a made file's own address ("<relay address>/<seal>/<name>"): its seal.
    std::optional<std::string_view> made_seal;
};

// The parts of a relay address: the name after its ticket is what clients that name files by
// the address save it as, and the download is the address without it. Nothing for a path that
// is no relay address (404).
std::optional<RelayAddress> relay_address_of(std::string_view path);

// A short plain-text refusal, with its outcome for the log line.
Answer refused_relay(int status, std::string outcome, std::string why,
                     std::chrono::seconds retry_after = std::chrono::seconds(0));

// The answer to an address whose ticket does not open.
Answer ticket_refusal(TicketProblem problem);

// The answer to a download that may not start or take one more connection now; nothing when it
// may.
std::optional<Answer> refusal_of(const AdmissionVerdict& verdict);

// A relay's connection as one of its download's: it leaves the download once, as soon as its
// client has its answer or has gone, before its socket is closed.
class DownloadConnection {
  public:
    DownloadConnection(DownloadGroups& groups, const std::string& client,
                       const std::string& address, std::uint64_t place, int socket)
        : groups_(groups), client_(client), address_(address), place_(place), socket_(socket) {}
    ~DownloadConnection() { leave(); }
    DownloadConnection(const DownloadConnection&) = delete;
    DownloadConnection& operator=(const DownloadConnection&) = delete;

    void leave() {
        if (!left_) {
            left_ = true;
            shared_ = groups_.shared(client_, address_, place_);
            groups_.leave(client_, address_, socket_);
        }
    }
    // Once left: whether the download had other connections while this one was in it.
    bool shared() const { return shared_; }

  private:
    DownloadGroups& groups_;
    const std::string& client_;
    const std::string& address_;
    std::uint64_t place_;
    int socket_;
    bool left_ = false;
    bool shared_ = false;
};

}  // namespace qinglan::service
