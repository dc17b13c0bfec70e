// Which rows the service lists for a resolved page, and how each is delivered.
//
// Every row must give, fetched as a browser fetches it (a plain GET: no Referer, no cookies, the
// client's own User-Agent), one whole file with picture and sound. So a row is the site's own
// address only when it is one plain file over http(s) with both in it and the resolver saw a
// browser get it as it is; every other format becomes a relay of the service:
//   - one file that needs the site's headers: proxied;
//   - an HLS playlist or a DASH representation that has both: remuxed into one MP4;
//   - a format without sound, where the page has sound apart: merged with the best sound.
// The best quality with sound comes first (the extractor's own pick), the other qualities
// follow best first, and rows with sound only come last. A video in parts lists one row per
// part, in order: the part's best with sound, or, for a part that is a page of its own, a relay
// of the best that its page gives once it is resolved.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/relay/relay_ticket.h"
#include "service/resolve/resolution.h"

namespace qinglan::service {

struct RowPlan {
    std::string page;  // the watch-page address, for resolving it again
    const RelayKey* key = nullptr;
    std::int64_t expires = 0;  // of the relay addresses, seconds since the epoch
    // The page was resolved with the operator's cookies: every row is relayed, since a site's
    // address found with an account's cookies is the account's (and may need them), and a
    // browser's plain GET never had them.
    bool with_cookies = false;
};

// Replaces the formats of `resolution` with the rows to list: direct ones keep the site's
// address; relayed ones get their `relay_path` ("/v/<label>/<sealed ticket>").
void plan_rows(Resolution& resolution, const RowPlan& plan);

// How a ticket names a row's format: its id, and the streams that it takes out of manifests
// where they are not named by that id (a DASH Representation's id), so that a format that a new
// resolve renumbers is not taken for another; one longer than 40 bytes by a digest of it.
std::string format_reference(const MediaAddress& row);

// What a ticket names for a part that is a page of its own: the part's best, the first row of
// its page once that is resolved.
inline constexpr std::string_view kBestOfPart = "*";

// The row of `ticket` in the page's `resolution` (as plan_rows left it): of the ticket's part,
// with the ticket's format (the part's first row for kBestOfPart); null when there is none.
const MediaAddress* row_of(const Resolution& resolution, const RelayTicket& ticket);

// The name of the saved file of a part's row: "标题 - P03 分集标题"; the title for a video in
// one piece.
std::string part_file_title(const std::string& title, const MediaAddress& row);

// What the relay of `ticket` fetches, found in the page's `resolution` (as plan_rows left it):
// the row of the ticket's part and format, with the file's title (part_file_title); nothing
// when the page no longer offers that format, or the row is a part that is a page of its own.
std::optional<RelaySource> relay_source_of(const Resolution& resolution, const RelayTicket& ticket);

}  // namespace qinglan::service
