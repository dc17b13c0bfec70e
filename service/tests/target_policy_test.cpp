// Which targets are resolved: the listen address decides the policy, and a policy that refuses
// private targets looks each host up.
#include "service/resolve/target_policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "service/tests/test_lookups.h"

namespace qinglan::service {
namespace {

TEST(TargetPolicy, OnlyLoopbackListenersResolvePrivateTargetsUnlessTold) {
    struct Case {
        const char* listen_host;
        bool loopback;
    };
    // 127.0.0.2 and friends are loopback too: only local users can reach them, so they are as
    // safe as 127.0.0.1 and get the open policy.
    const Case cases[] = {
        {"127.0.0.1", true},    {"127.0.0.2", true},        {"127.255.255.254", true},
        {"localhost", true},    {"LOCALHOST", true},        {"::1", true},
        {"[::1]", true},        {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},
        {"::", false},          {"192.168.1.10", false},    {"10.0.0.1", false},
        {"203.0.113.7", false}, {"host.example", false},    {"", false},
        {"128.0.0.1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_loopback_listen_host(c.listen_host), c.loopback) << c.listen_host;
        EXPECT_EQ(refuses_private_targets(c.listen_host, false, false), !c.loopback)
            << c.listen_host;
        EXPECT_FALSE(refuses_private_targets(c.listen_host, true, false)) << c.listen_host;
        EXPECT_TRUE(refuses_private_targets(c.listen_host, false, true)) << c.listen_host;
    }
}

struct AddressCase {
    std::string address;
    bool is_public;
};

// The table that the resolver worker's own test reads too.
std::vector<AddressCase> public_address_cases() {
    std::ifstream table(QINGLAN_PUBLIC_ADDRESS_CASES);
    std::vector<AddressCase> cases;
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line.substr(0, line.find('#')));
        AddressCase c;
        std::string verdict;
        if (fields >> c.address >> verdict) {
            EXPECT_TRUE(verdict == "public" || verdict == "private") << line;
            c.is_public = verdict == "public";
            cases.push_back(c);
        }
    }
    return cases;
}

TEST(TargetPolicy, JudgesAddressesByTheirRange) {
    const std::vector<AddressCase> cases = public_address_cases();
    ASSERT_GE(cases.size(), 60u) << "the table of cases was not read";
    for (const AddressCase& c : cases) {
        // The entry point that the resolver worker loads, and the service's own check.
        EXPECT_EQ(qinglan_is_public_address(c.address.c_str()), c.is_public ? 1 : 0) << c.address;
        const std::optional<sockaddr_storage> storage = socket_address_of(c.address);
        if (storage) {
            EXPECT_EQ(is_public_address(reinterpret_cast<const sockaddr&>(*storage)), c.is_public)
                << c.address;
        } else {
            EXPECT_FALSE(c.is_public) << c.address << " is no address";
        }
    }
    EXPECT_EQ(qinglan_is_public_address(nullptr), 0);
    const std::string overlong = "2001:4860:4860::8888" + std::string(100, ' ');
    EXPECT_EQ(qinglan_is_public_address(overlong.c_str()), 0);
}

TEST(TargetPolicy, FindsTheHostOfAUrl) {
    struct Case {
        const char* url;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"http://Host.Example/w?v=1", "host.example"},
        {"https://user:pw@h.example:8443/", "h.example"},
        // Fetchers read this host as 127.0.0.1 or as none: it is judged as none, and refused.
        {"http://a@b@127.0.0.1/", std::nullopt},
        {"http://h.example\\@127.0.0.1/", std::nullopt},
        {"http://h.example:99999/", std::nullopt},
        {"http://[::FFFF:127.0.0.1]/", "::ffff:127.0.0.1"},
        {"HTTP://H.EXAMPLE./", "h.example."},
        {"http://127.0.0.1.evil.example/", "127.0.0.1.evil.example"},
        {"http://[::1]:8080/x", "::1"},
        {"http://127.0.0.%31/", "127.0.0.1"},
        {"http://h.example?x=@evil", "h.example"},
        {"http://h.example#@evil", "h.example"},
        {"http:///x", std::nullopt},
        {"h.example/x", std::nullopt},
        {"http://[::1/x", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_of_url(c.url), c.host) << c.url;
    }
}

TEST(TargetPolicy, LooksHostsUpBeforeResolvingThem) {
    struct Case {
        const char* url;
        TargetVerdict verdict;
    };
    // Literal addresses and "localhost" need no name server, so this stays offline.
    const Case cases[] = {
        {"http://8.8.8.8/w", TargetVerdict::allowed},
        {"http://[2001:4860:4860::8888]/w", TargetVerdict::allowed},
        {"http://127.0.0.1:8080/w", TargetVerdict::private_target},
        {"http://localhost/w", TargetVerdict::private_target},
        {"http://[::1]/w", TargetVerdict::private_target},
        {"http://169.254.169.254/latest/meta-data/", TargetVerdict::private_target},
        {"http://0.0.0.0/", TargetVerdict::private_target},
        // Other spellings of an address, which the resolver's network code would accept too.
        {"http://2130706433/", TargetVerdict::private_target},
        {"http://0x7f.1/", TargetVerdict::private_target},
        {"http://127.1/", TargetVerdict::private_target},
        {"http://%31%32%37.0.0.1/", TargetVerdict::private_target},
        {"http:///w", TargetVerdict::unresolvable},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_public_target(c.url), c.verdict) << c.url;
    }
}

TEST(TargetPolicy, JudgesEveryAddressThatTheLookUpGives) {
    struct Case {
        std::vector<std::string> addresses;
        TargetVerdict verdict;
    };
    const Case cases[] = {
        {{"8.8.8.8", "2001:4860:4860::8888"}, TargetVerdict::allowed},
        {{"8.8.8.8", "10.0.0.1"}, TargetVerdict::private_target},
        {{"64:ff9b::a9fe:a9fe"}, TargetVerdict::private_target},
        {{}, TargetVerdict::unresolvable},
    };
    for (const Case& c : cases) {
        BoundedLookups lookups(answering(c.addresses), 4);
        EXPECT_EQ(check_public_target("http://site.test/w", std::chrono::seconds(20), lookups),
                  c.verdict)
            << ::testing::PrintToString(c.addresses);
    }
}

// A look-up that hangs until it is let go, as one does whose name server never answers. What
// the look-up threads use is shared, so that it outlives the test's own objects.
struct HeldLookup {
    std::mutex mutex;
    std::condition_variable released;
    bool let_go = false;
    int calls = 0;

    static HostLookup function(const std::shared_ptr<HeldLookup>& held) {
        return [held](const std::string&) -> std::optional<HostAddresses> {
            std::unique_lock lock(held->mutex);
            ++held->calls;
            held->released.wait(lock, [&] { return held->let_go; });
            return HostAddresses{socket_address_of("8.8.8.8").value()};
        };
    }
    void release() {
        std::lock_guard lock(mutex);
        let_go = true;
        released.notify_all();
    }
    int call_count() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(TargetPolicy, GivesUpOnHungLookUpsAndBoundsHowManyAreLeftRunning) {
    using namespace std::chrono_literals;
    const auto held = std::make_shared<HeldLookup>();
    BoundedLookups lookups(HeldLookup::function(held), 3);
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(check_public_target("http://hung.test/w", 300ms, lookups),
                  TargetVerdict::unresolvable);
        const double took = seconds_since(start);
        EXPECT_GE(took, 0.29);
        EXPECT_LT(took, 5.0);
    }
    EXPECT_EQ(lookups.running(), 3u);
    // One more is not started at all: it fails at once rather than after its long time-out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check_public_target("http://hung.test/w", 30s, lookups), TargetVerdict::unresolvable);
    EXPECT_LT(seconds_since(start), 10.0);
    EXPECT_EQ(held->call_count(), 3);

    held->release();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (lookups.running() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(lookups.running(), 0u);
    // Once they have ended, look-ups run again.
    EXPECT_EQ(check_public_target("http://hung.test/w", 30s, lookups), TargetVerdict::allowed);
    EXPECT_EQ(held->call_count(), 4);
}

}  // namespace
}  // namespace qinglan::service
