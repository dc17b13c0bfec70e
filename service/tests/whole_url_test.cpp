// Web addresses as the service reads them, for the hosts it judges and the keys and targets it
// makes: RFC 3986's scheme and authority, read by Boost.URL, and what follows as it came.
#include "service/whole_url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace qinglan::service {
namespace {

TEST(WebAddress, ReadsTheSchemeAndAuthorityAndKeepsTheRest) {
    // scheme, host, host as written, port, rest
    using Parts = std::tuple<std::string, std::string, std::string, std::optional<std::uint16_t>,
                             std::string_view>;
    struct Case {
        std::string_view text;
        std::optional<Parts> parts;
    };
    const Case cases[] = {
        {"http://h.example/w?v=1", Parts{"http", "h.example", "h.example", std::nullopt, "/w?v=1"}},
        {"HTTPS://H.Example:8443", Parts{"https", "h.example", "h.example", 8443, ""}},
        {"http://h.example./a", Parts{"http", "h.example.", "h.example.", std::nullopt, "/a"}},
        {"http://h.example?x=@evil",
         Parts{"http", "h.example", "h.example", std::nullopt, "?x=@evil"}},
        {"http://h.example#@evil", Parts{"http", "h.example", "h.example", std::nullopt, "#@evil"}},
        {"http://[::FFFF:127.0.0.1]:80/x",
         Parts{"http", "::ffff:127.0.0.1", "[::ffff:127.0.0.1]", 80, "/x"}},
        {"http://127.0.0.%31/", Parts{"http", "127.0.0.1", "127.0.0.%31", std::nullopt, "/"}},
        {"http://127.0.0.1.evil.example/",
         Parts{"http", "127.0.0.1.evil.example", "127.0.0.1.evil.example", std::nullopt, "/"}},
        // The rest is not judged: what sites and users write goes on as it came.
        {"http://h.example/100%/a[1]?q=\xE4\xB8\xAD|x",
         Parts{"http", "h.example", "h.example", std::nullopt, "/100%/a[1]?q=\xE4\xB8\xAD|x"}},
        // Fetchers read these hosts in more than one way, or none: they are no address.
        {"http://a@b@127.0.0.1/", std::nullopt},
        {"http://h.example\\@127.0.0.1/", std::nullopt},
        {"http://h.example:99999/", std::nullopt},
        {"http://h.example:80x/", std::nullopt},
        {"http://h.example:/a", std::nullopt},
        {"http://:80/", std::nullopt},
        {"http://[::1/x", std::nullopt},
        {"http://[v1.x]/", std::nullopt},
        {"http://[fe80::1%25eth0]/", std::nullopt},
        {"http://h example/", std::nullopt},
        {"http://\xE4\xB8\xAD.example/", std::nullopt},
        {"http:///x", std::nullopt},
        {"http:/h.example/x", std::nullopt},
        {"h.example/x", std::nullopt},
        {"1http://h.example/", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<WebAddress> address = parse_web_address(c.text);
        ASSERT_EQ(address.has_value(), c.parts.has_value()) << c.text;
        if (address) {
            EXPECT_EQ(std::tie(address->scheme, address->host, address->written_host, address->port,
                               address->rest),
                      *c.parts)
                << c.text;
        }
    }
}

TEST(WebAddress, TellsUserInformationAndEscapedHostsApart) {
    const std::optional<WebAddress> with_user = parse_web_address("http://U:p%40ss@H.example/");
    ASSERT_TRUE(with_user);
    EXPECT_EQ(with_user->userinfo, "U:p%40ss");
    EXPECT_EQ(with_user->host, "h.example");
    EXPECT_FALSE(with_user->host_has_escapes);
    const std::optional<WebAddress> plain = parse_web_address("http://h.example/");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->userinfo);
    const std::optional<WebAddress> escaped = parse_web_address("http://h%2Eexample/");
    ASSERT_TRUE(escaped);
    EXPECT_TRUE(escaped->host_has_escapes);
    EXPECT_EQ(escaped->host, "h.example");
}

}  // namespace
}  // namespace qinglan::service
