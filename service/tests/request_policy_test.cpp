#include "service/http/request_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace qinglan::service {
namespace {

TEST(HostHeader, GivesTheHostWithoutPortOrBrackets) {
    struct Case {
        std::string_view header, host;
    };
    const Case cases[] = {
        {"127.0.0.1:8680", "127.0.0.1"},
        {"localhost", "localhost"},
        {"[::1]:8680", "::1"},
        {"[::1]", "::1"},
        {" Localhost:1 ", "Localhost"},
        {"::1", "::1"},
        {"evil.example:8680", "evil.example"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_of_host_header(c.header), c.host) << c.header;
    }
}

TEST(RequestOnLoopback, IsRefusedWhenABrowserSendsItForAnotherSite) {
    using Header = std::optional<std::string_view>;
    constexpr Header none = std::nullopt;
    struct Case {
        Header host, fetch_site, origin;
        bool refused;
    };
    const Case cases[] = {
        {"127.0.0.1:8680", none, none, false},  // the tool
        {"localhost:8680", none, none, false},
        {"[::1]:8680", none, none, false},
        {"127.1.2.3", none, none, false},
        {none, none, none, false},                // an HTTP/1.0 client without a Host header
        {"127.0.0.1:8680", "none", none, false},  // typed into the browser's address bar
        {"127.0.0.1:8680", "same-origin", none, false},
        {"127.0.0.1:8680", "cross-site", none, true},  // a web page's request
        {"127.0.0.1:8680", "Same-Site", none, true},
        {"rebound.example:8680", none, none, true},  // a name made to resolve to 127.0.0.1
        {"rebound.example:8680", "same-origin", none, true},
        {"127.0.0.1.rebound.example", none, none, true},
        {"", none, none, true},
        // Browsers that send no Sec-Fetch-Site still name the page's origin.
        {"127.0.0.1:8680", none, "http://evil.example", true},
        {"127.0.0.1:8680", none, "null", true},
        {"127.0.0.1:8680", none, "", true},
        {"127.0.0.1:8680", none, "http://127.0.0.1:9999", true},  // another program on loopback
        {"127.0.0.1:8680", none, "https://127.0.0.1:8680", true},
        {"127.0.0.1:8680", none, "http://127.0.0.1:8680@evil.example", true},
        {"127.0.0.1:8680", none, "http://127.0.0.1:86800", true},
        {"127.0.0.1:8680", none, "http://127.0.0.1:8680/", true},  // an origin has no path
        {"127.0.0.1:8680", none, "http://127.0.0.1:8680?x", true},
        {"127.0.0.1:8680", none, "http://127.0.0.%31:8680", true},
        {"127.0.0.1:8680", none, "http://127.0.0.1:", true},
        {"127.0.0.1:8680", none, "http://127.0.0.1:8680", false},  // the service's own page
        {"localhost:8680", none, "HTTP://localhost:8680", false},
        {"[::1]:8680", none, "http://[::1]:8680", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refuses_request_on_loopback({c.host, c.fetch_site, c.origin}, 8680), c.refused)
            << c.host.value_or("(no Host)") << " / " << c.fetch_site.value_or("(no Sec-Fetch-Site)")
            << " / " << c.origin.value_or("(no Origin)");
    }
    // Port 80 is the one an origin without a port names.
    EXPECT_FALSE(refuses_request_on_loopback({"127.0.0.1", none, "http://127.0.0.1"}, 80));
    EXPECT_TRUE(refuses_request_on_loopback({"127.0.0.1", none, "http://127.0.0.1"}, 8680));
}

}  // namespace
}  // namespace qinglan::service
