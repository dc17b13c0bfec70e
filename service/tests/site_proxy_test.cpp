// Which proxy a host goes through, and which --site-proxy forms are taken.
#include "service/relay/site_proxy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "service/options.h"

namespace qinglan::service {
namespace {

// One "host" line of a table: the host looked up, and the suffix of the rule expected to win it.
struct ProxyCase {
    std::string host;
    std::string suffix;  // "-": none
};

// The rules in file order, and the cases checked against just those rules; each "table" line
// starts a fresh set, so rules never carry over from one table to the next.
struct ProxyTable {
    SiteProxies proxies;
    std::vector<ProxyCase> cases;
};

// The tables that the resolver worker's own test reads too.
std::vector<ProxyTable> site_proxy_tables() {
    // If the file named by QINGLAN_SITE_PROXY_CASES cannot be opened, nothing is read and the list
    // comes back empty, which the test's first assertion catches.
    std::ifstream file(QINGLAN_SITE_PROXY_CASES);
    std::vector<ProxyTable> tables;
    std::string line;
    while (std::getline(file, line)) {
        // Everything from the first '#' on is a remark; a line with nothing before it yields no
        // word and is skipped just below.
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string word;
        std::string value;
        if (!(fields >> word)) {
            continue;
        }
        if (word == "table") {
            tables.emplace_back();
        } else if (std::string problem; word == "rule" && fields >> value && !tables.empty()) {
            EXPECT_TRUE(tables.back().proxies.add(value, problem)) << line << ": " << problem;
        } else if (ProxyCase c; word == "host" && fields >> c.host >> c.suffix && !tables.empty()) {
            tables.back().cases.push_back(c);
        } else {
            ADD_FAILURE() << "a line that is no case: " << line;
        }
    }
    return tables;
}

TEST(SiteProxies, TheLongestSuffixOnALabelBoundaryWinsAndStarTakesTheRest) {
    const std::vector<ProxyTable> tables = site_proxy_tables();
    ASSERT_FALSE(tables.empty());
    for (const ProxyTable& table : tables) {
        ASSERT_FALSE(table.cases.empty());
        for (const ProxyCase& c : table.cases) {
            const SiteProxy* proxy = table.proxies.for_host(c.host);
            // A null result is compared as "-", so a host that no rule and no "*" covers must be
            // listed with "-".
            EXPECT_EQ(proxy != nullptr ? proxy->suffix : "-", c.suffix) << c.host;
        }
    }
    // What each rule's URL says.
    const SiteProxies& first = tables.front().proxies;
    const SiteProxy* socks = first.for_host("api.live.bilibili.com");
    ASSERT_NE(socks, nullptr);
    EXPECT_EQ(socks->kind, SiteProxyKind::socks5h);
    EXPECT_EQ(socks->host, "proxy.example");
    EXPECT_EQ(socks->port, 1081);
    const SiteProxy* connect = first.for_host("v.youku.com");
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->kind, SiteProxyKind::http_connect);
    EXPECT_EQ(connect->host, "127.0.0.1");
    EXPECT_EQ(connect->port, 8118);
    EXPECT_EQ(first.for_host("xbilibili.com")->host, "::1");  // an IPv6 proxy, unbracketed
    // With no rules at all there is no "*" either, so every host gets null.
    EXPECT_EQ(SiteProxies().for_host("bilibili.com"), nullptr);
}

TEST(SiteProxies, TheCommandLineTakesEachRuleAndRefusesBadFormsWithAReason) {
    // The result holds ServiceOptions when every argument is taken, or else the message that
    // refuses them.
    const auto parsed = parse_command_line({"--site-proxy", "bilibili.com=http://127.0.0.1:3128",
                                            "--site-proxy", "*=socks5h://localhost:1080"});
    ASSERT_TRUE(std::holds_alternative<ServiceOptions>(parsed));
    const auto& proxies = std::get<ServiceOptions>(parsed).site_proxies.all();
    ASSERT_EQ(proxies.size(), 2u);
    // rule keeps the argument as it was given, while suffix is only the part before '='.
    EXPECT_EQ(proxies[0].rule, "bilibili.com=http://127.0.0.1:3128");
    EXPECT_EQ(proxies[1].suffix, "*");

    // Each entry must be refused as a whole, the first because its value is missing; the last
    // because suffixes are compared without regard to case, so A.com repeats a.com.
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
        {"--site-proxy", "*=http://bad\r\nhost:1080"},  // bytes of its own in a CONNECT
        {"--site-proxy", "a.com=socks5h://bad host:1080"},
        {"--site-proxy", "a.com=http://bad\thost:1080"},
        {"--site-proxy", "a.com=http://127.0.0.1:3128", "--site-proxy",
         "A.com=socks5h://127.0.0.1:1080"},  // the same suffix twice
    };
    for (const auto& args : bad) {
        const auto refused = parse_command_line(args);
        // args.back() names the form under test when one is wrongly taken.
        ASSERT_TRUE(std::holds_alternative<std::string>(refused)) << args.back();
        // Each refusal has to start with the option's name, so a user can tell which argument was
        // refused.
        EXPECT_TRUE(std::get<std::string>(refused).starts_with("--site-proxy"))
            << std::get<std::string>(refused);
    }
}

}  // namespace
}  // namespace qinglan::service
