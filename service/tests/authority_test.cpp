// The one reading of "host[:port]" that --listen, Redis addresses, the relays' fetcher and the
// Host and Origin checks share.
#include "service/authority.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace qinglan::service {
namespace {

TEST(Authority, SplitsHostAndPortOrRefusesWhatIsNone) {
    struct Case {
        std::string_view text;
        bool taken;
        std::string_view host;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"example.com", true, "example.com", std::nullopt},
        {"example.com:8080", true, "example.com", 8080},
        {"127.0.0.1:0", true, "127.0.0.1", 0},
        {"[::1]", true, "::1", std::nullopt},
        {"[::1]:65535", true, "::1", 65535},
        {"", false, {}, {}},
        {":80", false, {}, {}},
        {"[]:80", false, {}, {}},
        {"host:", false, {}, {}},
        {"host:65536", false, {}, {}},
        {"host:+80", false, {}, {}},
        {"host:80:81", false, {}, {}},
        {"::1", false, {}, {}},  // an IPv6 address needs its brackets
        {"[::1", false, {}, {}},
        {"[::1]80", false, {}, {}},
        {"[::1]:", false, {}, {}},
    };
    for (const Case& c : cases) {
        const std::optional<Authority> authority = split_authority(c.text);
        ASSERT_EQ(authority.has_value(), c.taken) << c.text;
        if (authority) {
            EXPECT_EQ(authority->host, c.host) << c.text;
            EXPECT_EQ(authority->port, c.port) << c.text;
        }
    }
}

}  // namespace
}  // namespace qinglan::service
