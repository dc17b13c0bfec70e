// Which proxy a host goes through, and which --site-proxy forms are taken.
#include "service/relay/site_proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "service/options.h"

namespace qinglan::service {
namespace {

TEST(SiteProxies, TheLongestSuffixOnALabelBoundaryWinsAndStarTakesTheRest) {
    SiteProxies proxies;
    std::string problem;
    for (const char* rule :
         {"bilibili.com=http://10.0.0.1:3128", "*=socks5h://[::1]:1080",
          "live.bilibili.com=socks5h://proxy.example:1081", ".Youku.COM=http://127.0.0.1:8118/"}) {
        ASSERT_TRUE(proxies.add(rule, problem)) << rule << ": " << problem;
    }
    struct Case {
        const char* host;
        const char* proxy_host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"bilibili.com", "10.0.0.1", 3128},
        {"www.bilibili.com", "10.0.0.1", 3128},
        {"WWW.BiliBili.com", "10.0.0.1", 3128},
        {"api.live.bilibili.com", "proxy.example", 1081},
        {"live.bilibili.com", "proxy.example", 1081},
        {"xbilibili.com", "::1", 1080},      // not on a label boundary: the rest's
        {"bilibili.com.evil", "::1", 1080},  // the suffix ends the host, nowhere else
        {"v.youku.com", "127.0.0.1", 8118},
        {"203.0.113.7", "::1", 1080},
    };
    for (const Case& c : cases) {
        const SiteProxy* proxy = proxies.for_host(c.host);
        ASSERT_NE(proxy, nullptr) << c.host;
        EXPECT_EQ(proxy->host, c.proxy_host) << c.host;
        EXPECT_EQ(proxy->port, c.port) << c.host;
    }
    EXPECT_EQ(proxies.for_host("www.bilibili.com")->kind, SiteProxyKind::http_connect);
    EXPECT_EQ(proxies.for_host("x.live.bilibili.com")->kind, SiteProxyKind::socks5h);

    SiteProxies named_only;
    ASSERT_TRUE(named_only.add("bilibili.com=http://10.0.0.1:3128", problem));
    EXPECT_EQ(named_only.for_host("xbilibili.com"), nullptr);
    EXPECT_EQ(named_only.for_host("example.com"), nullptr);
    EXPECT_EQ(SiteProxies().for_host("bilibili.com"), nullptr);
}

TEST(SiteProxies, TheCommandLineTakesEachRuleAndRefusesBadFormsWithAReason) {
    const auto parsed = parse_command_line({"--site-proxy", "bilibili.com=http://127.0.0.1:3128",
                                            "--site-proxy", "*=socks5h://localhost:1080"});
    ASSERT_TRUE(std::holds_alternative<ServiceOptions>(parsed));
    const auto& proxies = std::get<ServiceOptions>(parsed).site_proxies.all();
    ASSERT_EQ(proxies.size(), 2u);
    EXPECT_EQ(proxies[0].rule, "bilibili.com=http://127.0.0.1:3128");
    EXPECT_EQ(proxies[1].suffix, "*");

    const std::vector<std::vector<std::string>> bad = {
        {"--site-proxy"},
        {"--site-proxy", "bilibili.com"},                          // no proxy
        {"--site-proxy", "=http://127.0.0.1:3128"},                // no suffix
        {"--site-proxy", "bili..com=http://127.0.0.1:3128"},       // an empty label
        {"--site-proxy", "bili/com=http://127.0.0.1:3128"},        // not a host name
        {"--site-proxy", "*.bilibili.com=http://127.0.0.1:3128"},  // a pattern, not a suffix
        {"--site-proxy", "a.com=http://127.0.0.1"},                // no port
        {"--site-proxy", "a.com=http://127.0.0.1:0"},
        {"--site-proxy", "a.com=http://127.0.0.1:99999"},
        {"--site-proxy", "a.com=https://127.0.0.1:3128"},   // TLS to the proxy: not taken
        {"--site-proxy", "a.com=socks5://127.0.0.1:1080"},  // names looked up by the service
        {"--site-proxy", "a.com=socks4://127.0.0.1:1080"},
        {"--site-proxy", "a.com=http://user:pw@127.0.0.1:3128"},
        {"--site-proxy", "a.com=http://127.0.0.1:3128/path"},
        {"--site-proxy", "a.com=http://:3128"},
        {"--site-proxy", "a.com=http://127.0.0.1:3128", "--site-proxy",
         "A.com=socks5h://127.0.0.1:1080"},  // the same suffix twice
    };
    for (const auto& args : bad) {
        const auto refused = parse_command_line(args);
        ASSERT_TRUE(std::holds_alternative<std::string>(refused)) << args.back();
        EXPECT_TRUE(std::get<std::string>(refused).starts_with("--site-proxy"))
            << std::get<std::string>(refused);
    }
}

}  // namespace
}  // namespace qinglan::service
