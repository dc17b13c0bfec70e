// The command line and the listen address.
#include "service/options.h"
#include "service/whole_url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <tuple>

namespace qinglan::service {
namespace {

TEST(ListenAddress, TakesHostAndPort) {
    // Each case pairs a listen text with the host and port it should give, or with nullopt when it
    // must be refused.
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, std::uint16_t>> parsed;
    };
    // Port 0 is accepted. An IPv6 host must be bracketed and loses its brackets, so ::1:8680 is
    // refused. A missing host or port, a port over 65535, trailing characters and a sign are all
    // refused too.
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
        // ASSERT stops at the first case whose acceptance differs, so the values below are
        // compared only when both sides agree.
        ASSERT_EQ(listen.has_value(), c.parsed.has_value()) << c.text;
        if (listen) {
            EXPECT_EQ(listen->host, c.parsed->first) << c.text;
            EXPECT_EQ(listen->port, c.parsed->second) << c.text;
        }
    }
}

// The one reader of whole URLs: Boost.URL's parts, with what it takes too readily refused.
TEST(WholeUrl, ReadsTheParts) {
    // parts holds scheme, host, port and path for a URL that must be accepted, and nullopt for one
    // that must be refused.
    struct Case {
        const char* text;
        std::optional<std::tuple<std::string, std::string, std::optional<std::uint16_t>,
                                 std::string>>
            parts;  // scheme, host, port, path
    };
    using Parts = std::tuple<std::string, std::string, std::optional<std::uint16_t>, std::string>;
    const Case cases[] = {
        {"https://dl.example", Parts{"https", "dl.example", std::nullopt, ""}},
        {"HTTP://Dl.Example:8080/a/b", Parts{"http", "Dl.Example", 8080, "/a/b"}},
        {"https://[::1]:8443/q/", Parts{"https", "::1", 8443, "/q/"}},
        {"redis://127.0.0.1/3", Parts{"redis", "127.0.0.1", std::nullopt, "/3"}},
        {"https://dl.example:65535", Parts{"https", "dl.example", 65535, ""}},
        {"https://dl.example:65536", std::nullopt},
        {"https://dl.example:99999", std::nullopt},  // Boost.URL's port number would wrap
        {"https://dl.example:", std::nullopt},
        {"https://a%41b/", std::nullopt},
        {"https://dl example", std::nullopt},
        {"https://dl.example\r\nX: 1", std::nullopt},
        {"mailto:someone@dl.example", std::nullopt},
        {"//dl.example/a", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<WholeUrl> url = parse_whole_url(c.text);
        ASSERT_EQ(url.has_value(), c.parts.has_value()) << c.text;
        if (url) {
            EXPECT_EQ(std::tie(url->scheme, url->host, url->port, url->path), *c.parts) << c.text;
        }
    }
    // Userinfo, query and fragment do not make a URL fail; they are only flagged, so each caller
    // decides whether to take them.
    const std::optional<WholeUrl> full = parse_whole_url("https://u:p@dl.example/a?b#c");
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->has_userinfo && full->has_query && full->has_fragment);
}

TEST(CommandLine, DefaultsServeTheToolOnItsDefaultAddress) {
    // An empty command line gives options, not an error, with these defaults.
    const auto parsed = parse_command_line({});
    ASSERT_TRUE(std::holds_alternative<ServiceOptions>(parsed));
    const ServiceOptions& options = std::get<ServiceOptions>(parsed);
    EXPECT_EQ(options.listen.host, "127.0.0.1");
    EXPECT_EQ(options.listen.port, 8680);
    EXPECT_EQ(options.workers, 2u);
    EXPECT_EQ(options.time_limit, std::chrono::seconds(30));
    // Neither private-target flag is set by default; the mode follows later from the listen
    // address and other options, as the tests below show.
    EXPECT_FALSE(options.allow_private_targets);
    EXPECT_FALSE(options.refuse_private_targets);
    EXPECT_EQ(options.page_limit_mb, 16u);
    EXPECT_EQ(options.worker_memory_mb, 1024u);
    EXPECT_EQ(options.manifest_limit_mb, 4u);
}

TEST(CommandLine, ReadsEveryOption) {
    // Every value option at once, with --allow-private-targets in the middle taking no value.
    const auto parsed = parse_command_line(
        {"--listen", "[::1]:9000", "--workers", "3", "--time-limit", "0.5", "--wait-limit", "2",
         "--resolver", "/x/r.py", "--allow-private-targets", "--page-limit", "4", "--worker-memory",
         "512", "--manifest-limit", "2"});
    ASSERT_TRUE(std::holds_alternative<ServiceOptions>(parsed));
    const ServiceOptions& options = std::get<ServiceOptions>(parsed);
    EXPECT_EQ(options.listen.host, "::1");
    EXPECT_EQ(options.listen.port, 9000);
    EXPECT_EQ(options.workers, 3u);
    // --time-limit takes fractional seconds: 0.5 becomes 500 ms.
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
    // --made-files-size is read in gigabytes of 2^30 bytes with at most six decimals. Traced: 0.5
    // gives 2^29; 1.25 gives 5 × 2^30 / 4 = 1342177280; 0.000001 gives 1073741824 / 1000000 = 1073
    // bytes, the fraction dropped.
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
    // Each list must yield an error string, not options. Refused are a missing value, a number out
    // of range or not whole (--page-limit 1.5, --worker-memory 1G), a time of 0, below 0 or as
    // small as 0.0001, NaN, and an empty path. So are an unknown option, conflicting modes, and a
    // size with a seventh decimal, a trailing point or a unit.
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
        // The first argument is printed on failure so the failing case can be told apart.
        EXPECT_TRUE(std::holds_alternative<std::string>(parse_command_line(args))) << args[0];
    }
}

// Each option's own sentence, made from its declaration: its name, what it takes, what it got.
TEST(CommandLine, RefusesEachBadValueWithItsSentence) {
    // Errors are matched by prefix, so some expected sentences stop early, as for --redis and
    // --site-proxy, whose text past the prefix is not fixed here. --work is refused rather than
    // taken as --workers, and a bare word counts as an unknown option.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--config", "x"}, "unknown option --config"},
        {{"--work", "3"}, "unknown option --work"},  // no abbreviations
        {{"stray"}, "unknown option stray"},
        {{"--listen"}, "--listen needs a value"},
        {{"--relays"}, "--relays needs a value"},
        {{"--listen", "8680"}, "--listen wants HOST:PORT or [IPv6]:PORT, not 8680"},
        {{"--workers", "65"}, "--workers wants a number from 1 to 64, not 65"},
        {{"--time-limit", "0"}, "--time-limit wants a number of seconds, not 0"},
        {{"--wait-limit", "nan"}, "--wait-limit wants a number of seconds, not nan"},
        {{"--resolver", ""}, "--resolver wants a path"},
        {{"--connections", "0"}, "--connections wants a number from 1 to 1000000, not 0"},
        {{"--client-connections", "1000001"},
         "--client-connections wants a number from 1 to 1000000, not 1000001"},
        {{"--queue", "0"}, "--queue wants a number from 1 to 100000, not 0"},
        {{"--parts", "10001"}, "--parts wants a number from 1 to 10000, not 10001"},
        {{"--page-limit", "1.5"}, "--page-limit wants a number from 1 to 1024, not 1.5"},
        {{"--worker-memory", "255"}, "--worker-memory wants a number from 256 to 1048576, not 255"},
        {{"--relays", "-1"}, "--relays wants a number from 1 to 100000, not -1"},
        {{"--client-relays", "0"}, "--client-relays wants a number from 1 to 100000, not 0"},
        {{"--relay-hours", "721"}, "--relay-hours wants a number from 1 to 720, not 721"},
        {{"--relay-limit", "0"}, "--relay-limit wants a number from 1 to 1073741824, not 0"},
        {{"--relay-stall", "121"}, "--relay-stall wants a number from 1 to 120, not 121"},
        {{"--media-memory", "383"}, "--media-memory wants a number from 384 to 1048576, not 383"},
        {{"--relay-floor", "0"}, "--relay-floor wants a number from 1 to 1048576, not 0"},
        {{"--relay-floor-seconds", "3601"},
         "--relay-floor-seconds wants a number from 1 to 3600, not 3601"},
        {{"--relay-time-limit", "0"}, "--relay-time-limit wants a number from 1 to 604800, not 0"},
        {{"--manifest-limit", "1025"}, "--manifest-limit wants a number from 1 to 1024, not 1025"},
        {{"--relay-key-file", ""}, "--relay-key-file wants a value"},
        {{"--extractor-plugins", ""}, "--extractor-plugins wants a value"},
        {{"--cookies", ""}, "--cookies wants a value"},
        {{"--python", ""}, "--python wants a value"},
        {{"--cache-seconds", "86401"}, "--cache-seconds wants a number from 0 to 86400, not 86401"},
        {{"--read-rate", "x"}, "--read-rate wants a number from 0 to 1000000, not x"},
        {{"--read-burst", "0"}, "--read-burst wants a number from 1 to 1000000, not 0"},
        {{"--relay-rate", "1000001"}, "--relay-rate wants a number from 0 to 1000000, not 1000001"},
        {{"--relay-burst", "0"}, "--relay-burst wants a number from 1 to 1000000, not 0"},
        {{"--redis", "redis://bad host"}, "--redis wants redis://HOST[:PORT][/DB], not "},
        {{"--trusted-proxy", "10.0.0.0/33"},
         "--trusted-proxy wants an address or a network (CIDR), not 10.0.0.0/33"},
        {{"--site-proxy", "nothing"}, "--site-proxy "},
        {{"--drain-seconds", "3601"}, "--drain-seconds wants a number from 0 to 3600, not 3601"},
        {{"--relay-grace", "0"}, "--relay-grace wants a number from 1 to 86400, not 0"},
        {{"--made-files", ""}, "--made-files wants a value"},
        {{"--made-files-size", "4G"},
         "--made-files-size wants GB from 0 to 1000000 (4, 0.5), not 4G"},
        {{"--made-files-grace", "3601"},
         "--made-files-grace wants a number from 0 to 3600, not 3601"},
        {{"--public-address", "ftp://dl.example"}, "--public-address wants an address http://"},
        {{"--allow-private-targets", "--refuse-private-targets"},
         "--allow-private-targets and --refuse-private-targets exclude each other"},
    };
    for (const auto& [args, sentence] : cases) {
        const auto refused = parse_command_line(args);
        ASSERT_TRUE(std::holds_alternative<std::string>(refused)) << args[0];
        // starts_with lets the message run on past the given sentence.
        EXPECT_TRUE(std::get<std::string>(refused).starts_with(sentence))
            << std::get<std::string>(refused);
    }
}

// The usage text, made from the declarations: every option, each value option with its default.
TEST(CommandLine, HelpListsEveryOptionWithItsDefault) {
    // Each entry is the option as the usage shows it, value name included, with the text that must
    // follow "default" in its part of the usage. An empty text marks a flag, which is only checked
    // to be listed.
    const std::vector<std::pair<std::string, std::string>> defaults = {
        {"--listen HOST:PORT", "127.0.0.1:8680"},
        {"--workers N", "2"},
        {"--time-limit SECONDS", "30"},
        {"--wait-limit SECONDS", "10"},
        {"--resolver PATH", "qinglan_resolver.py beside this program"},
        {"--connections N", "4096"},
        {"--client-connections N", "64"},
        {"--queue N", "16 for each worker"},
        {"--allow-private-targets", ""},
        {"--refuse-private-targets", ""},
        {"--parts N", "200"},
        {"--page-limit MB", "16"},
        {"--worker-memory MB", "1024"},
        {"--relays N", "32"},
        {"--client-relays N", "4"},
        {"--relay-hours N", "12"},
        {"--relay-limit MB", "16384"},
        {"--relay-stall SECONDS", "60"},
        {"--media-memory MB", "512"},
        {"--relay-floor KB", "64"},
        {"--relay-floor-seconds S", "60"},
        {"--relay-time-limit S", "14400: 4 hours"},
        {"--manifest-limit MB", "4"},
        {"--relay-key-file PATH", "a new one at every start"},
        {"--public-address URL", "http:// and the host the client named"},
        {"--extractor-plugins DIR", "none"},
        {"--cookies FILE", "none"},
        {"--python PATH", "/usr/bin/python3"},
        {"--cache-seconds N", "120"},
        {"--read-rate N", "30; no limit for a service on loopback"},
        {"--read-burst N", "10"},
        {"--relay-rate N", "as reads"},
        {"--relay-burst N", "10"},
        {"--redis URL", "none"},
        {"--trusted-proxy CIDR", "none"},
        {"--site-proxy SUFFIX=URL", "none"},
        {"--drain-seconds N", "5; 0 for a service on loopback"},
        {"--relay-grace N", "30"},
        {"--made-files DIR", "$CACHE_DIRECTORY, else ~/.cache/qinglan"},
        {"--made-files-size GB", "4"},
        {"--made-files-grace S", "30"},
        {"-h [ --help ]", ""},
    };
    // As one line, so that wrapping does not matter: each option's text runs to the next's.
    std::string usage;
    // Every run of whitespace, line breaks included, becomes one space, and leading whitespace is
    // dropped. A line feed followed by six spaces turns into a single space, so a wrapped entry
    // reads as one line.
    for (const char c : usage_text()) {
        if (!std::isspace(static_cast<unsigned char>(c)) ||
            (!usage.empty() && usage.back() != ' ')) {
            usage += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
        }
    }
    EXPECT_TRUE(usage.starts_with("usage: qinglan-service [options]")) << usage;
    std::size_t listed = 0;
    for (const auto& [option, fallback] : defaults) {
        // Spaces on both sides make the match the whole option as listed, not part of a longer
        // word.
        const std::size_t at = usage.find(" " + option + " ");
        ASSERT_NE(at, std::string::npos) << option << " in " << usage;
        // The option's text runs to the next " --". When none follows, find gives npos and substr
        // takes the rest of the usage.
        const std::size_t next = usage.find(" --", at + option.size() + 1);
        const std::string text = usage.substr(at, next - at);
        if (!fallback.empty()) {
            // The default must read "default" plus the table's text, for example "default 16 for
            // each worker" for --queue N.
            EXPECT_NE(text.find("default " + fallback), std::string::npos) << text;
        }
        ++listed;
    }
    // Nothing is listed that the table above does not know: each option starts a line.
    std::istringstream lines(usage_text());
    // Options are counted on the raw text, where each option line begins with two spaces and a
    // hyphen. The count must equal the entries found above, so an option added to the usage
    // without a table entry fails.
    std::size_t options = 0;
    for (std::string line; std::getline(lines, line);) {
        options += line.starts_with("  -") ? 1u : 0u;
    }
    EXPECT_EQ(options, listed) << usage;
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
    // Refused are CR/LF, spaces, userinfo, a double quote, a port over 65535, an empty host and an
    // ftp scheme; --redis refuses CR/LF and spaces the same way.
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
        // The error must begin with the option's own name, so it shows which option failed.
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
    // Only loopback with no refusal flag, no trusted proxy and no Redis is the local tool. Any one
    // of those options ends that mode and refuses private targets. A non-loopback listen refuses
    // them unless --allow-private-targets is given, and that flag still does not make it the local
    // tool.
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

// Rates and drain not given: none for the local tool's own service, a public service's else;
// the relay rate follows the read rate.
TEST(CommandLine, GivesRatesAndDrainByTheServicesMode) {
    // Each case gives the effective read rate, relay rate and drain seconds, where 0 means none.
    struct Case {
        std::vector<std::string> args;
        std::size_t read_rate;
        std::size_t relay_rate;
        std::size_t drain_seconds;
    };
    // Nothing given on loopback gives 0, 0, 0, and a public listen or trusted proxy gives 30, 30,
    // 5. --read-rate 7 on loopback makes the relay rate follow it to 7 while drain stays 0. An
    // explicit 0 relay rate or drain holds on a public service, and an explicit relay rate or
    // drain holds while reads are unlimited.
    const Case cases[] = {
        {{}, 0, 0, 0},
        {{"--listen", "0.0.0.0:80"}, 30, 30, 5},
        {{"--trusted-proxy", "127.0.0.1/32"}, 30, 30, 5},
        {{"--read-rate", "7"}, 7, 7, 0},
        {{"--listen", "0.0.0.0:80", "--relay-rate", "0", "--drain-seconds", "0"}, 30, 0, 0},
        {{"--read-rate", "0", "--relay-rate", "3", "--drain-seconds", "9"}, 0, 3, 9},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_command_line(c.args);
        ASSERT_TRUE(std::holds_alternative<ServiceOptions>(parsed));
        const ServiceOptions& options = std::get<ServiceOptions>(parsed);
        // args[1] is read for every non-empty case; each has at least two arguments.
        const std::string shown = c.args.empty() ? "(none)" : c.args[0] + " " + c.args[1];
        EXPECT_EQ(read_rate_of(options), c.read_rate) << shown;
        EXPECT_EQ(relay_rate_of(options), c.relay_rate) << shown;
        EXPECT_EQ(drain_seconds_of(options), c.drain_seconds) << shown;
    }
}

}  // namespace
}  // namespace qinglan::service
