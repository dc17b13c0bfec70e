#include "service/whole_url.h"

#include <boost/url.hpp>
// Boost.URL is compiled into the program here, once (Debian's Boost 1.81 ships it as headers).
#include <boost/url/src.hpp>

#include "service/ascii.h"

namespace qinglan::service {
namespace {

namespace urls = boost::urls;
namespace grammar = boost::urls::grammar;

std::string lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        c = ascii_lower(c);
    }
    return lowered;
}

// Reads the port that a URL names into `port` (none when it names none): false for one that is
// empty or no TCP port.
bool read_port(const urls::url_view& url, std::optional<std::uint16_t>& port) {
    port.reset();
    if (!url.has_port()) {
        return true;
    }
    port = port_number(url.port());
    return port.has_value();
}

// RFC 3986's characters of a scheme (after its first, a letter), of a host's name and of a
// user's information; the last two may hold escapes besides.
constexpr grammar::lut_chars kSchemeCharacters =
    grammar::lut_chars(grammar::alnum_chars) + grammar::lut_chars("+-.");
constexpr grammar::lut_chars kNameCharacters = urls::unreserved_chars + urls::sub_delim_chars;
constexpr grammar::lut_chars kUserinfoCharacters = kNameCharacters + grammar::lut_chars(':');

// Reads the host at `at` into `address`: an IPv6 address in brackets, or a name (as which an
// IPv4 address is written too). Boost.URL's own host rule is not used: in Boost 1.81 it takes
// the IPv4 address at the start of a name ("127.0.0.1.example") and leaves the rest.
bool read_host(const char*& at, const char* end, WebAddress& address) {
    const char* const start = at;
    if (at != end && *at == '[') {
        if (!grammar::parse(at, end,
                            grammar::tuple_rule(grammar::squelch(grammar::delim_rule('[')),
                                                urls::ipv6_address_rule,
                                                grammar::squelch(grammar::delim_rule(']'))))) {
            return false;
        }
        address.written_host = lower(std::string_view(start, static_cast<std::size_t>(at - start)));
        address.host = address.written_host.substr(1, address.written_host.size() - 2);
        return true;
    }
    const urls::result<urls::pct_string_view> name =
        grammar::parse(at, end, urls::pct_encoded_rule(kNameCharacters));
    if (!name || name->empty()) {
        return false;
    }
    address.written_host = lower(*name);
    address.host = lower(name->decode());
    address.host_has_escapes = name->decoded_size() != name->size();
    return true;
}

}  // namespace

std::optional<WholeUrl> parse_whole_url(std::string_view text) {
    const urls::result<urls::url_view> parsed = urls::parse_uri(text);
    if (!parsed || !parsed->has_authority()) {
        return std::nullopt;
    }
    const urls::url_view& url = *parsed;
    WholeUrl whole;
    whole.scheme = lower(url.scheme());
    whole.has_userinfo = url.has_userinfo();
    // A host written with escapes is refused: the hosts that URLs name here are plain.
    if (url.encoded_host().contains('%')) {
        return std::nullopt;
    }
    whole.host = url.host_address();
    if (!read_port(url, whole.port)) {
        return std::nullopt;
    }
    whole.path = std::string(url.encoded_path());
    whole.has_query = url.has_query();
    whole.has_fragment = url.has_fragment();
    return whole;
}

std::optional<WebAddress> parse_web_address(std::string_view text) {
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    // scheme "://"
    const auto scheme = grammar::parse(at, end, grammar::token_rule(kSchemeCharacters));
    if (!scheme || !grammar::alpha_chars(scheme->front()) ||
        !grammar::parse(at, end, grammar::literal_rule("://"))) {
        return std::nullopt;
    }
    WebAddress address;
    address.scheme = lower(*scheme);
    // [ userinfo "@" ] host [ ":" port ]
    const auto userinfo = grammar::parse(
        at, end,
        grammar::optional_rule(grammar::tuple_rule(urls::pct_encoded_rule(kUserinfoCharacters),
                                                   grammar::squelch(grammar::delim_rule('@')))));
    if (userinfo && userinfo->has_value()) {
        address.userinfo = std::string_view(**userinfo);
    }
    if (!read_host(at, end, address)) {
        return std::nullopt;
    }
    const auto port = grammar::parse(
        at, end,
        grammar::optional_rule(grammar::tuple_rule(grammar::squelch(grammar::delim_rule(':')),
                                                   grammar::token_rule(grammar::digit_chars))));
    if (port && port->has_value()) {
        address.port = port_number(**port);
        if (!address.port) {
            return std::nullopt;
        }
    }
    // The authority ends at the text's end, or at what starts a path, a query or a fragment.
    address.rest = std::string_view(at, static_cast<std::size_t>(end - at));
    if (!address.rest.empty() &&
        std::string_view("/?#").find(address.rest.front()) == address.rest.npos) {
        return std::nullopt;
    }
    return address;
}

}  // namespace qinglan::service
