#include "service/whole_url.h"

#include <boost/url.hpp>
// Boost.URL is compiled into the program here, once (Debian's Boost 1.81 ships it as headers).
#include <boost/url/src.hpp>

#include "service/ascii.h"

namespace qinglan::service {

std::optional<WholeUrl> parse_whole_url(std::string_view text) {
    const boost::urls::result<boost::urls::url_view> parsed = boost::urls::parse_uri(text);
    if (!parsed || !parsed->has_authority()) {
        return std::nullopt;
    }
    const boost::urls::url_view& url = *parsed;
    WholeUrl whole;
    whole.scheme = std::string(url.scheme());
    for (char& c : whole.scheme) {
        c = ascii_lower(c);
    }
    whole.has_userinfo = url.has_userinfo();
    // A host written with escapes is refused: the hosts that URLs name here are plain.
    if (url.encoded_host().contains('%')) {
        return std::nullopt;
    }
    whole.host = url.host_address();
    if (url.has_port()) {
        whole.port = port_number(url.port());
        if (!whole.port) {
            return std::nullopt;
        }
    }
    whole.path = std::string(url.encoded_path());
    whole.has_query = url.has_query();
    whole.has_fragment = url.has_fragment();
    return whole;
}

}  // namespace qinglan::service
