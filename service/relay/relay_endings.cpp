/*
 * Maps each Ending to the word that its log line and the metrics use and to the refusal its client
 * gets, and writes the one log line of a finished relay. record_relay takes both the log's outcome
 * and the metrics' count from ending_name, so a word changed there changes both.
 */
#include "service/relay/relay_endings.h"

#include "service/log_line.h"
#include "service/relay/client_stream.h"
#include "service/service_metrics.h"

namespace qinglan::service {

const char* ending_name(Ending ending) {
    switch (ending) {
        case Ending::complete:
            return "relayed";
        case Ending::failed:
            return "relay-failed";
        case Ending::site_expired:
            return "site-expired";
        case Ending::client_gone:
            return "client-gone";
        case Ending::piece_cancelled:
            return "piece-cancelled";
        // Shares the word of failed, so logs and metrics count the two as one outcome.
        case Ending::no_aac_filter:
            return "relay-failed";
        case Ending::too_slow:
            return "relay-too-slow";
        case Ending::too_long:
            return "relay-too-long";
        case Ending::proxy_failed:
            return "proxy-failed";
        case Ending::format_gone:
            return "relay-format-gone";
        case Ending::unresolved:
            return "relay-unresolved";
        case Ending::busy:
            return "relay-busy";
        case Ending::live:
            return "live";
        case Ending::made_gone:
            return "made-file-gone";
    }
    // Reached only for a value outside the enumerators.
    return "relay-failed";
}

const char* pace_reason(Ending ending) {
    // Every ending other than too_long, too_slow included, gets the too-slow reason.
    return ending == Ending::too_long ? "the relay ran for too long"
                                      : "the site sent too little for too long";
}

Ending tell_client_why(ClientStream& client, Ending ending, const std::string& why,
                       bool page_proxy_failed) {
    if (ending == Ending::site_expired) {
        client.refuse(
            502, why.empty() ? "the site no longer gives this video: read the page again" : why);
    } else if (ending == Ending::busy) {
        client.refuse(503, why, 1);  // as a read that finds the queue full
    } else if (ending == Ending::format_gone || ending == Ending::unresolved) {
        client.refuse(ending == Ending::format_gone ? 410 : 502, why);
        // Counted and logged as the proxy's failure, as when it fails for the site's file.
        if (page_proxy_failed) {
            ending = Ending::proxy_failed;
        }
    }
    // Endings other than these tell the client nothing here and come back as given.
    return ending;
}

void record_relay(const RelayRecord& record) {
    // A line reads like "<time> GET /v/ab relay=… outcome=relayed bytes=1048576 duration_ms=2300",
    // with label and why passed through log_text and why left out when empty.
    write_log_line(
        utc_now() + (record.head_only ? " HEAD /v/" : " GET /v/") + log_text(record.label) +
        " relay=" + (record.kind ? relay_kind_name(*record.kind) : "none") +
        " outcome=" + ending_name(record.ending) + " bytes=" + std::to_string(record.bytes) +
        " duration_ms=" + std::to_string(record.duration.count()) +
        (record.why.empty() ? "" : " why=" + log_text(record.why)));
    service_metrics().count_relay(ending_name(record.ending),
                                  static_cast<std::uint64_t>(record.bytes));
}

}  // namespace qinglan::service
