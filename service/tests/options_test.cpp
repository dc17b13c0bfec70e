// The command line and the listen address.
#include "service/options.h"

#include <gtest/gtest.h>

namespace qinglan::service {
namespace {

TEST(ListenAddress, TakesHostAndPort) {
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, std::uint16_t>> parsed;
    };
    const Case cases[] = {
        {"127.0.0.1:8680", std::pair<std::string, std::uint16_t>{"127.0.0.1", 8680}},
        {"0.0.0.0:80", std::pair<std::string, std::uint16_t>{"0.0.0.0", 80}},
        {"localhost:0", std::pair<std::string, std::uint16_t>{"localhost", 0}},
        {"[::1]:65535", std::pair<std::string, std::uint16_t>{"::1", 65535}},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {":8680", std::nullopt},
        {"::1:8680", std::nullopt},
        {"[::1:8680", std::nullopt},
        {"h:65536", std::nullopt},
        {"h:80x", std::nullopt},
        {"h:-1", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<ListenAddress> listen = parse_listen_address(c.text);
        ASSERT_EQ(listen.has_value(), c.parsed.has_value()) << c.text;
        if (listen) {
            EXPECT_EQ(listen->host, c.parsed->first) << c.text;
            EXPECT_EQ(listen->port, c.parsed->second) << c.text;
        }
    }
}

TEST(CommandLine, DefaultsServeTheToolOnItsDefaultAddress) {
    const auto parsed = parse_command_line({});
    ASSERT_TRUE(std::holds_alternative<ServiceOptions>(parsed));
    const ServiceOptions& options = std::get<ServiceOptions>(parsed);
    EXPECT_EQ(options.listen.host, "127.0.0.1");
    EXPECT_EQ(options.listen.port, 8680);
    EXPECT_EQ(options.workers, 2u);
    EXPECT_EQ(options.time_limit, std::chrono::seconds(30));
    EXPECT_FALSE(options.allow_private_targets);
    EXPECT_FALSE(options.refuse_private_targets);
    EXPECT_EQ(options.page_limit_mb, 16u);
    EXPECT_EQ(options.worker_memory_mb, 1024u);
    EXPECT_EQ(options.manifest_limit_mb, 4u);
}

TEST(CommandLine, ReadsEveryOption) {
    const auto parsed = parse_command_line(
        {"--listen", "[::1]:9000", "--workers", "3", "--time-limit", "0.5", "--wait-limit", "2",
         "--resolver", "/x/r.py", "--allow-private-targets", "--page-limit", "4", "--worker-memory",
         "512", "--manifest-limit", "2"});
    ASSERT_TRUE(std::holds_alternative<ServiceOptions>(parsed));
    const ServiceOptions& options = std::get<ServiceOptions>(parsed);
    EXPECT_EQ(options.listen.host, "::1");
    EXPECT_EQ(options.listen.port, 9000);
    EXPECT_EQ(options.workers, 3u);
    EXPECT_EQ(options.time_limit, std::chrono::milliseconds(500));
    EXPECT_EQ(options.wait_limit, std::chrono::seconds(2));
    EXPECT_EQ(options.resolver, "/x/r.py");
    EXPECT_TRUE(options.allow_private_targets);
    EXPECT_EQ(options.page_limit_mb, 4u);
    EXPECT_EQ(options.worker_memory_mb, 512u);
    EXPECT_EQ(options.manifest_limit_mb, 2u);
}

TEST(CommandLine, ReadsTheOperatorsCookiesAndPython) {
    const auto parsed = parse_command_line(
        {"--cookies", "/etc/q/cookies.txt", "--python", "/opt/venv/bin/python3"});
    ASSERT_TRUE(std::holds_alternative<ServiceOptions>(parsed));
    EXPECT_EQ(std::get<ServiceOptions>(parsed).cookies, "/etc/q/cookies.txt");
    EXPECT_EQ(std::get<ServiceOptions>(parsed).python, "/opt/venv/bin/python3");
}

TEST(CommandLine, ReadsTheMadeFilesSizeInGigabytesToAMillionth) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"0", 0},
        {"4", std::uint64_t{4} << 30},
        {"0.5", std::uint64_t{1} << 29},
        {"1.25", (std::uint64_t{5} << 30) / 4},
        {"0.000001", (std::uint64_t{1} << 30) / 1'000'000},
    };
    for (const auto& [given, bytes] : cases) {
        const auto parsed = parse_command_line({"--made-files-size", given});
        ASSERT_TRUE(std::holds_alternative<ServiceOptions>(parsed)) << given;
        EXPECT_EQ(std::get<ServiceOptions>(parsed).made_files_bytes, bytes) << given;
    }
}

TEST(CommandLine, RefusesWhatItCannotUse) {
    const std::vector<std::vector<std::string>> bad = {
        {"--listen"},
        {"--listen", "8680"},
        {"--workers", "0"},
        {"--workers", "65"},
        {"--workers", "two"},
        {"--time-limit", "0"},
        {"--time-limit", "-1"},
        {"--time-limit", "0.0001"},
        {"--wait-limit", "nan"},
        {"--resolver", ""},
        {"--cookies", ""},
        {"--python"},
        {"--page-limit"},
        {"--page-limit", "0"},
        {"--page-limit", "1025"},
        {"--page-limit", "1.5"},
        {"--worker-memory", "255"},
        {"--worker-memory", "1048577"},
        {"--worker-memory", "1G"},
        {"--media-memory", "383"},
        {"--manifest-limit", "0"},
        {"--manifest-limit", "1025"},
        {"--config", "x"},
        {"--allow-private-targets", "--refuse-private-targets"},
        // Behind a proxy, private targets would be anyone's.
        {"--trusted-proxy", "127.0.0.1/32", "--allow-private-targets"},
        {"--allow-private-targets", "--redis", "redis://127.0.0.1:6379"},
        {"--made-files-size", "-1"},
        {"--made-files-size", "1.0000001"},
        {"--made-files-size", "1."},
        {"--made-files-size", "4G"},
        {"--made-files-size", "1000001"},
        {"--made-files", ""},
    };
    for (const auto& args : bad) {
        EXPECT_TRUE(std::holds_alternative<std::string>(parse_command_line(args))) << args[0];
    }
}

TEST(CommandLine, TakesAddressesThatGoIntoRequestsAndAnswersInTheirDocumentedFormsOnly) {
    const std::vector<std::pair<std::string, std::string>> good = {
        {"https://dl.example", "https://dl.example"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"https://[::1]:8443/qinglan/", "https://[::1]:8443/qinglan"},
    };
    for (const auto& [given, kept] : good) {
        const auto parsed = parse_command_line({"--public-address", given});
        ASSERT_TRUE(std::holds_alternative<ServiceOptions>(parsed)) << given;
        EXPECT_EQ(std::get<ServiceOptions>(parsed).public_address, kept);
    }
    const std::vector<std::vector<std::string>> bad = {
        {"--public-address", "https://dl.example\r\nSet-Cookie: a=1"},
        {"--public-address", "https://dl example"},
        {"--public-address", "https://user@dl.example"},
        {"--public-address", "https://dl.example/a b"},
        {"--public-address", "https://dl.example/?x=\"y\""},
        {"--public-address", "https://dl.example:99999"},
        {"--public-address", "https://"},
        {"--public-address", "ftp://dl.example"},
        {"--redis", "redis://bad\r\nhost:6379"},
        {"--redis", "redis://bad host"},
    };
    for (const auto& args : bad) {
        const auto refused = parse_command_line(args);
        ASSERT_TRUE(std::holds_alternative<std::string>(refused)) << args.back();
        EXPECT_TRUE(std::get<std::string>(refused).starts_with(args.front()))
            << std::get<std::string>(refused);
    }
}

TEST(CommandLine, ChoosesTheLocalToolsModeOnlyOnLoopbackWithoutAProxy) {
    struct Case {
        std::vector<std::string> args;
        bool refuses_private;
        bool local_tool;
    };
    const Case cases[] = {
        {{}, false, true},  // scripts/run.sh: the tool's own service
        {{"--listen", "[::1]:8680"}, false, true},
        {{"--refuse-private-targets"}, true, false},
        {{"--trusted-proxy", "127.0.0.1/32"}, true, false},  // behind HAProxy on this host
        {{"--redis", "redis://127.0.0.1:6379"}, true, false},
        {{"--listen", "0.0.0.0:80"}, true, false},
        {{"--listen", "0.0.0.0:80", "--allow-private-targets"}, false, false},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_command_line(c.args);
        ASSERT_TRUE(std::holds_alternative<ServiceOptions>(parsed))
            << std::get<std::string>(parsed);
        const ServiceOptions& options = std::get<ServiceOptions>(parsed);
        const std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(refuses_private_targets(options), c.refuses_private) << shown;
        EXPECT_EQ(is_local_tool_service(options), c.local_tool) << shown;
    }
}

}  // namespace
}  // namespace qinglan::service
