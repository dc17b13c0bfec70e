// What a relay address names, and how it is sealed into the address.
//
// A relay address is the service's own: it names what the service found when it resolved a
// watch page, never anything that a client chose. Its ticket names the page, the part of it and
// the format, and when it expires; nothing of the site's (no address, header or cookie): the
// relay takes those from the page's kept resolution, or resolves the page again. So a ticket
// holds only what its reader was shown already (the page it asked for, the format ids that the
// JSON answer lists) and is signed, not encrypted: a truncated HMAC-SHA256 under the service's
// relay key. Any instance that holds the same key can serve it; an altered, forged or expired
// ticket is refused before anything is fetched or resolved.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/resolve/relay_source.h"

namespace qinglan::service {

// What the relay of a ticket fetches, or why there is none.
struct RelayLookup {
    std::optional<RelaySource> source;
    bool gone = false;  // the page was resolved but no longer offers the format
    std::string why;    // for the client, when there is no source
    // The page could not be resolved because its site's proxy failed: the relay's outcome is
    // the proxy's, as when the proxy fails for the site's file itself.
    bool proxy_failed = false;
    // The page was to be read again and the read queue had no room for it, or did not start it
    // by the wait limit: the service is busy.
    bool busy = false;
};

struct RelayTicket {
    std::string page;  // the watch-page address, resolved when it is not kept
    int part = 0;      // 1, 2, … for a page in parts; 0 for a video in one piece
    // The format as the page's rows name it (format_reference in row_plan.h).
    std::string format;
    std::int64_t expires = 0;  // seconds since the epoch
};

// The relay key: 32 random bytes, made at start or read from a file.
class RelayKey {
  public:
    static RelayKey generate();
    // The key in a file of at least 32 bytes (its first 64 are used); nothing, with `error`
    // set, when it cannot be read or is too short.
    static std::optional<RelayKey> from_file(const std::string& path, std::string& error);
    explicit RelayKey(std::string bytes) : bytes_(std::move(bytes)) {}

    std::string sign(std::string_view message) const;  // the raw 32-byte HMAC-SHA256

  private:
    std::string bytes_;
};

// The ticket as it goes into an address "/v/<label>/<sealed>": base64url of its bytes and the
// first 16 bytes of their HMAC. Its bytes: a version (1), the expiry (4 bytes, big-endian
// seconds), the part (2), the page's length (2), the page, and the format (the rest). The label
// stays outside the ticket, where clients and logs read it, but is signed with it (the HMAC is
// of "<label>/<bytes>"): an address whose label was changed is as forged as one whose ticket
// was.
std::string seal_ticket(const RelayTicket& ticket, std::string_view label, const RelayKey& key);

enum class TicketProblem {
    malformed,  // not a ticket at all
    forged,     // the signature does not match: altered, or made with another key
    expired,
};

std::variant<RelayTicket, TicketProblem> open_ticket(std::string_view sealed,
                                                     std::string_view label, const RelayKey& key,
                                                     std::int64_t now);

// base64url without padding (RFC 4648 §5), and back; nothing for text that is not that.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace qinglan::service
