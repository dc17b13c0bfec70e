/*
 * Reads a relay path into its parts and turns a bad ticket or a refused admission into a short
 * plain-text answer. relay_address_of first asks without_file_name whether a trailing file name
 * can be dropped, then splits what is left after "/v/" into label, sealed ticket and, at a made
 * file's address, its seal. Every part is a view into the caller's path, so that path must outlive
 * the RelayAddress. All refusals come from refused_relay, which gives each a status, a log outcome
 * and a one-line body.
 */
#include "service/relay/relay_admission.h"

#include <algorithm>

#include "service/ascii.h"
#include "service/service_metrics.h"

namespace qinglan::service {

namespace {

// The relay address without the file name after its ticket; nothing when that name is not
// one (a name in plain ASCII, as ascii_name makes it). A made file's own address, with a seal
// and a name after the ticket, is left as it is.
std::optional<std::string_view> without_file_name(std::string_view path) {
    // Searching from index 3 skips "/v/": in "/v/ab/XYZ/clip.mp4" label_end is 5 and ticket_end is
    // 9, so the name is "clip.mp4".
    const std::size_t label_end = path.find('/', std::min<std::size_t>(3, path.size()));
    const std::size_t ticket_end =
        label_end == std::string_view::npos ? label_end : path.find('/', label_end + 1);
    if (ticket_end == std::string_view::npos) {
        return path;
    }
    const std::string_view name = path.substr(ticket_end + 1);
    // Two parts after the ticket are a made file's "<seal>/<name>", which relay_address_of splits
    // itself.
    if (name.find('/') != std::string_view::npos) {
        return path;
    }
    // An empty name (a path ending in "/"), one over 200 characters or one with other characters
    // gives nothing, and relay_address_of then refuses the whole path.
    const bool plain =
        !name.empty() && name.size() <= 200 && std::all_of(name.begin(), name.end(), [](char c) {
            return is_ascii_alphanumeric(c) || c == '-' || c == '_' || c == '.';
        });
    return plain ? std::optional(path.substr(0, ticket_end)) : std::nullopt;
}

}  // namespace

std::optional<RelayAddress> relay_address_of(std::string_view named_path) {
    const std::optional<std::string_view> path = without_file_name(named_path);
    const std::string_view relay = path.value_or(named_path);
    const std::string_view rest = relay.substr(std::min<std::size_t>(3, relay.size()));
    const std::size_t slash = rest.find('/');
    // Every substr start above is clamped to the size, so a short path reaches this check instead
    // of throwing; a label with no slash after it has no ticket.
    if (!path || !relay.starts_with("/v/") || slash == std::string_view::npos) {
        return std::nullopt;
    }
    RelayAddress address;
    address.sealed = rest.substr(slash + 1);
    // "/v/ab/XYZ/s1/clip.mp4" gives sealed "XYZ" and made_seal "s1"; exactly one more slash must
    // follow the seal, so "s1/a/b" is refused.
    if (const std::size_t more = address.sealed.find('/'); more != std::string_view::npos) {
        const std::string_view made_part = address.sealed.substr(more + 1);
        const std::size_t name_slash = made_part.find('/');
        if (name_slash == std::string_view::npos ||
            made_part.find('/', name_slash + 1) != std::string_view::npos) {
            return std::nullopt;
        }
        address.made_seal = made_part.substr(0, name_slash);
        address.sealed = address.sealed.substr(0, more);
    }
    // "/v/", the label, its slash and the ticket: 3+2+1+3 = 9 gives "/v/ab/XYZ", so the named,
    // unnamed and made-file addresses of one ticket share one download.
    address.relay_path = relay.substr(0, 3 + slash + 1 + address.sealed.size());
    address.label = rest.substr(0, slash);
    return address;
}

Answer refused_relay(int status, std::string outcome, std::string why,
                     std::chrono::seconds retry_after) {
    Answer refused;
    refused.status = status;
    refused.outcome = std::move(outcome);
    refused.content_type = "text/plain; charset=utf-8";
    refused.body = std::move(why) + "\n";
    refused.retry_after = retry_after;
    return refused;
}

Answer ticket_refusal(TicketProblem problem) {
    switch (problem) {
        // A malformed ticket falls through to the same 404 as a path that is no relay address.
        case TicketProblem::malformed:
            break;
        case TicketProblem::forged:
            return refused_relay(403, "relay-forged", "this relay address was not made here");
        case TicketProblem::expired:
            return refused_relay(410, "relay-expired",
                                 "this relay address has expired: read the page again");
    }
    return refused_relay(404, "relay-unknown", "no such relay");
}

std::optional<Answer> refusal_of(const AdmissionVerdict& verdict) {
    switch (verdict.admission) {
        case Admission::started:
        case Admission::joined:
            return std::nullopt;
        case Admission::busy:
            service_metrics().count_refusal("relays");
            return refused_relay(503, "relays-busy", "too many downloads at once: try again later",
                                 verdict.retry_after);
        case Admission::client_busy:
            service_metrics().count_refusal("client-relays");
            return refused_relay(429, "relays-per-client", "too many downloads at once from here",
                                 verdict.retry_after);
        case Admission::connections:
            service_metrics().count_refusal("download-connections");
            return refused_relay(429, "download-connections",
                                 "too many connections for this download", verdict.retry_after);
        // Unlike the other refusals, a rate refusal is not counted in the metrics here.
        case Admission::rate:
            return refused_relay(429, "limited", "too many downloads started from here lately",
                                 verdict.retry_after);
    }
    return std::nullopt;
}

}  // namespace qinglan::service
