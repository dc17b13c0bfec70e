// The pass-through of a proxied file: libcurl fetches the site's file with the site's headers,
// the operator's cookies of the page's site and the client's Range, over connections that the
// service's rules allow (through the site's proxy where one is named), and the client is sent it
// as it comes, with a head made anew from the site's (relay_headers.h): 206, Content-Range,
// Content-Length where the bytes will match it, else chunks.
#pragma once

#include <optional>
#include <string_view>

#include "service/relay/client_stream.h"
#include "service/relay/download_name.h"
#include "service/relay/relay_endings.h"
#include "service/relay/relay_options.h"
#include "service/resolve/relay_source.h"

namespace qinglan::service {

// Relays the file of a proxy source to `client`; a HEAD asks the site too, since the length
// comes from there. A site that refuses the address (403, 404, 410) before anything was sent
// ends it as site_expired, with nothing sent: the relay may try again.
Ending pass_through(const RelaySource& ticket, const DownloadName& name, ClientStream& client,
                    std::optional<std::string_view> range, const RelayOptions& options);

}  // namespace qinglan::service
