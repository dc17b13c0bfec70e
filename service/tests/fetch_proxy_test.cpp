// The relays' fetcher: an HTTP proxy on loopback that passes ffmpeg's requests on, and refuses
// every target that is not public when the service refuses private targets; the tunnels through
// a site's proxy, against proxies that grant them, refuse them, talk nonsense or none; and the
// site connector under both the fetcher and libcurl.
#include "service/relay/fetch_proxy.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/relay/site_connector.h"
#include "service/relay/site_proxy.h"
#include "service/relay/site_transfer.h"
#include "service/tests/service_process.h"
#include "service/tests/test_lookups.h"
#include "service/unique_fd.h"
#include "tests/support/loopback_server.h"

namespace qinglan::service {
namespace {

using qinglan::testing::http_response;
using qinglan::testing::LoopbackServer;

std::string to_hex(std::size_t number) {
    char text[32];
    std::snprintf(text, sizeof(text), "%zx", number);
    return text;
}

// Sends `pieces` to 127.0.0.1:`port`, 20 ms apart, and gives what came back until it closed (or
// 5 s passed).
std::string through_port(std::uint16_t port, const std::vector<std::string>& pieces) {
    const int socket = testing::connect_to_loopback(port);
    if (socket < 0) {
        return {};
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        send(socket, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
    }
    std::string received;
    for (;;) {
        pollfd entry{socket, POLLIN, 0};
        if (poll(&entry, 1, 5000) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t count = recv(socket, buffer, sizeof(buffer), 0);
        if (count <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(count));
    }
    close(socket);
    return received;
}

// The same to the proxy's own port.
std::string through_proxy(const FetchProxy& proxy, const std::vector<std::string>& pieces) {
    const std::string address = proxy.address();
    return through_port(
        static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))), pieces);
}

// Sends `request` to the proxy and gives what came back until it closed (or 5 s passed).
std::string through_proxy(const FetchProxy& proxy, const std::string& request) {
    return through_proxy(proxy, std::vector<std::string>{request});
}

TEST(FetchProxy, PassesRequestsOnInOriginFormOneAtATime) {
    const LoopbackServer site = LoopbackServer::serving("site says hi");
    const FetchProxy proxy(false, 8);
    ASSERT_TRUE(proxy.listening());
    const std::string answer = through_proxy(
        proxy,
        "GET " + site.origin() +
            "/seg-1.ts?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Authorization: Basic eA==\r\n"
            "Connection: keep-alive\r\nReferer: http://watch.example/\r\n\r\n");
    EXPECT_NE(answer.find("site says hi"), std::string::npos) << answer;
    const std::string closing = through_proxy(
        proxy, "GET " + site.origin() + "/seg-2.ts HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(closing.find("site says hi"), std::string::npos) << closing;
    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].request_line, "GET /seg-1.ts?x=1 HTTP/1.1");
    EXPECT_NE(requests[0].head.find("Referer: http://watch.example/\r\n"), std::string::npos);
    // The connection's own headers are the fetcher's to set: the site may keep the connection
    // unless the client asked that its own end.
    EXPECT_EQ(requests[0].head.find("Connection:"), std::string::npos);
    EXPECT_EQ(requests[0].head.find("Proxy-"), std::string::npos);
    EXPECT_EQ(requests[0].head.find("keep-alive"), std::string::npos);
    EXPECT_NE(requests[1].head.find("Connection: close\r\n"), std::string::npos);
}

TEST(FetchProxy, PassesAnInterimAnswerAndTheFinalOneAfterIt) {
    const LoopbackServer site(
        [](const qinglan::testing::RecordedRequest&, qinglan::testing::Connection& client) {
            client.send("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" +
                        http_response(200, "site says hi"));
        });
    const FetchProxy proxy(false, 8);
    const std::string answer =
        through_proxy(proxy, "GET " + site.origin() + "/seg.ts HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 103 Early Hints\r\n")) << answer;
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("site says hi")) << answer;
}

// Heads are read as they come, by Beast's parser: a head in pieces (cut inside its first line,
// inside a field and before its empty line) goes on whole, the site's as well as ffmpeg's.
TEST(FetchProxy, ReadsHeadsThatComeInPieces) {
    const std::vector<std::string> answer_pieces = {
        "HTTP/1.1 103 Ear", "ly Hints\r\nLink: </a.css>\r\n",
        "\r\nHTTP/1.1 2",   "00 OK\r\nContent-Le",
        "ngth: 12\r\n",     "\r\nsite says hi"};
    const LoopbackServer site(
        [&](const qinglan::testing::RecordedRequest&, qinglan::testing::Connection& client) {
            for (const std::string& piece : answer_pieces) {
                client.send(piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    const FetchProxy proxy(false, 8);
    const std::string answer = through_proxy(
        proxy, {"GE", "T " + site.origin() + "/se", "g.ts HTTP/1.1\r\nReferer: http://wa",
                "tch.example/\r\nConnection: close\r\n", "\r", "\n"});
    EXPECT_EQ(answer,
              "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
              "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nsite says hi");
    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request_line, "GET /seg.ts HTTP/1.1");
    EXPECT_NE(requests[0].head.find("Referer: http://watch.example/\r\n"), std::string::npos);
}

// A head that is not HTTP is refused as soon as it shows, without waiting for an end that may
// never come; one larger than 16 KB is not read at all, though its first line (which comes
// alone, and is parsed before its fields) and its fields are each smaller.
TEST(FetchProxy, RefusesABrokenHeadAtOnceAndAnOverlongOneWhole) {
    const LoopbackServer site = LoopbackServer::serving("site says hi");
    const FetchProxy proxy(false, 8);
    const std::string target = site.origin() + "/seg.ts";
    for (const std::string& broken :
         {"GET " + target + " HTTP/1.1\r\nno colon in this field\r\n",
          "GET " + target + " HTTP/1.1 extra\r\n", std::string("\x16\x03\x01\x02")}) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(through_proxy(proxy, broken).starts_with("HTTP/1.1 400")) << broken;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(4)) << broken;
    }
    const std::string long_path = "/" + std::string(3900, 'p');
    const std::string long_field = "X-Long: " + std::string(13 * 1024, 'f') + "\r\n";
    EXPECT_EQ(through_proxy(proxy, {"GET " + site.origin() + long_path + " HTTP/1.1\r\n",
                                    long_field + "\r\n"}),
              "");
    EXPECT_TRUE(site.requests().empty());
}

TEST(FetchProxy, RefusingPrivateTargetsReachesNoneOfThem) {
    const LoopbackServer site = LoopbackServer::serving("site says hi");
    const FetchProxy proxy(true, 8);
    const std::string port = std::to_string(site.port());
    const std::string requests[] = {
        "GET " + site.origin() + "/seg.ts HTTP/1.1\r\n\r\n",
        "GET http://localhost:" + port + "/seg.ts HTTP/1.1\r\n\r\n",
        "GET http://[::ffff:127.0.0.1]:" + port + "/seg.ts HTTP/1.1\r\n\r\n",
        "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n\r\n",
        "CONNECT [::ffff:7f00:1]:" + port + " HTTP/1.1\r\n\r\n",
        "CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n",
        "CONNECT 169.254.169.254:80 HTTP/1.1\r\n\r\n",
    };
    for (const std::string& request : requests) {
        EXPECT_TRUE(through_proxy(proxy, request).starts_with("HTTP/1.1 403")) << request;
    }
    EXPECT_TRUE(site.requests().empty());
    EXPECT_EQ(proxy.refused(), std::size(requests));
    // Not a proxy request at all.
    EXPECT_TRUE(through_proxy(proxy, "GET /local HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400"));
}

// A request's address is read as every other part of the service reads one (whole_url.h): the
// site gets its path and query; an address whose host a fetcher could read in another way, or
// that names user information, is no target.
TEST(FetchProxy, ReadsTheAddressOfARequestAsTheServiceReadsEveryAddress) {
    const LoopbackServer site = LoopbackServer::serving("site says hi");
    const FetchProxy proxy(false, 8);
    const std::string authority = "127.0.0.1:" + std::to_string(site.port());
    struct Case {
        std::string address;
        std::string request_line;  // as the site gets it; "" for a request answered 400
    };
    const Case cases[] = {
        {"HTTP://" + authority + "/seg.ts", "GET /seg.ts HTTP/1.1"},
        {"http://" + authority + "?x=1", "GET /?x=1 HTTP/1.1"},
        {"http://" + authority, "GET / HTTP/1.1"},
        {"http://" + authority + "/seg.ts#t=1", "GET /seg.ts HTTP/1.1"},
        {"http://" + authority + "/a%20b/[1]?q=%", "GET /a%20b/[1]?q=% HTTP/1.1"},
        {"http://" + authority + "/\xE4\xB8\xAD.ts", "GET /\xE4\xB8\xAD.ts HTTP/1.1"},
        {"http://user@" + authority + "/seg.ts", ""},
        {"http://a@b@" + authority + "/seg.ts", ""},
        {"http://127.0.0.%31:" + std::to_string(site.port()) + "/seg.ts", ""},
        {"http://" + authority + "\\@1.1.1.1/seg.ts", ""},
        {"https://" + authority + "/seg.ts", ""},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        const std::string answer =
            through_proxy(proxy, "GET " + c.address + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        if (c.request_line.empty()) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << c.address << ": " << answer;
        } else {
            EXPECT_TRUE(answer.ends_with("site says hi")) << c.address << ": " << answer;
            expected.push_back(c.request_line);
        }
    }
    std::vector<std::string> got;
    for (const auto& request : site.requests()) {
        got.push_back(request.request_line);
    }
    EXPECT_EQ(got, expected);
}

// A site that sends `head`, then `unit` again and again, as long as anyone takes it (at most
// `most` bytes): how many bytes it got rid of says whether the fetcher held on.
class EndlessSite {
  public:
    EndlessSite(std::string head, std::string unit)
        : server_([this, head = std::move(head), unit = std::move(unit)](
                      const qinglan::testing::RecordedRequest&,
                      qinglan::testing::Connection& client) {
              if (!client.send(head)) {
                  return;
              }
              for (std::size_t sent = 0; sent < kMost && client.send(unit); sent += unit.size()) {
                  sent_ += unit.size();
              }
          }) {}

    std::string origin() const { return server_.origin(); }
    std::size_t sent() const { return sent_.load(); }

    static constexpr std::size_t kMost = std::size_t{256} << 20;

  private:
    std::atomic<std::size_t> sent_{0};
    qinglan::testing::LoopbackServer server_;
};

TEST(FetchProxy, EndsAConnectionWhoseChunkLineOrTrailersNeverEnd) {
    const std::string block(64 * 1024, 'a');
    const std::pair<std::string, std::string> sites[] = {
        // A chunk-size line whose extension goes on for ever.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=", block},
        // The last chunk, then trailers without end.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n",
         "X-Trailer: " + block + "\r\n"},
    };
    for (const auto& [head, unit] : sites) {
        const EndlessSite site(head, unit);
        const FetchProxy proxy(false, 8);
        const std::string answer =
            through_proxy(proxy, "GET " + site.origin() + "/seg.ts HTTP/1.1\r\n\r\n");
        // The head went on; the connection ended, and the site could send only what the
        // sockets' buffers take beyond the fetcher's cap.
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
        EXPECT_LT(answer.size(), 64u * 1024) << head;
        EXPECT_LT(site.sent(), EndlessSite::kMost / 8) << head;
    }
}

TEST(FetchProxy, RefusesAPlaylistOrManifestOverItsLimit) {
    const std::string big(3 * 1024 * 1024, '#');
    const std::string small = "#EXTM3U\n#EXT-X-ENDLIST\n";
    const auto chunked = [](const std::string& body, std::string_view type) {
        return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
               "\r\nTransfer-Encoding: chunked\r\n\r\n" + to_hex(body.size()) + "\r\n" + body +
               "\r\n0\r\n\r\n";
    };
    struct Case {
        std::string what;
        std::string path;
        std::string answer;
        bool passed;
    };
    const Case cases[] = {
        {"declared too large", "/index.m3u8",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
         false},
        // Every extension of the one list of playlists and manifests, not only m3u8 and mpd.
        {"declared too large, an m3u", "/radio.M3U",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
         false},
        {"to the end, too large, a Smooth Streaming manifest", "/v.ism?t=1",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, false},
        {"chunked, too large, known by its type", "/live?x=.ts",
         chunked(big, "application/vnd.apple.mpegURL"), false},
        {"to the end, too large", "/manifest.MPD",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, false},
        {"chunked, small", "/index.m3u8", chunked(small, "text/plain"), true},
        {"to the end, small", "/x",
         "HTTP/1.1 200 OK\r\nContent-Type: application/dash+xml\r\n"
         "Connection: close\r\n\r\n" +
             small,
         true},
        {"not a manifest", "/seg.ts",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
         true},
    };
    for (const Case& tried : cases) {
        const LoopbackServer site(
            [&tried](const qinglan::testing::RecordedRequest&, qinglan::testing::Connection& c) {
                c.send(tried.answer);
            });
        const FetchProxy proxy(false, 8, std::size_t{1} << 20);
        const std::string answer = through_proxy(
            proxy, "GET " + site.origin() + tried.path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        if (tried.passed) {
            EXPECT_EQ(answer, tried.answer) << tried.what;
        } else {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 ")) << tried.what << answer.substr(0, 80);
            EXPECT_LT(answer.size(), 1024u) << tried.what;
        }
    }
}

// A socket bound to a free port of 127.0.0.1 (in `port`), listening unless `listening` is false;
// an invalid one when that fails.
UniqueFd bound_on_loopback(std::uint16_t& port, bool listening = true) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    UniqueFd bound(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (bind(bound.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (listening && listen(bound.get(), 8) != 0) ||
        getsockname(bound.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return UniqueFd();
    }
    port = ntohs(address.sin_port);
    return bound;
}

// ffmpeg fetches an https address in its plain form (fetcher_addresses.h): a playlist's or
// manifest's addresses, and a redirect's, go on in that form, their answer's head written anew
// for the new body; everything else goes on as the site sent it.
TEST(FetchProxy, HandsOnHttpsAddressesInTheirPlainForm) {
    const std::string playlist =
        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k.bin\"\n"
        "#EXTINF:1,\nhttps://cdn.example/s0.ts\n#EXTINF:1,\ns1.ts\n#EXT-X-ENDLIST\n";
    const std::string plain_playlist =
        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"http://_https.keys.example:443/k.bin\"\n"
        "#EXTINF:1,\nhttp://_https.cdn.example:443/s0.ts\n#EXTINF:1,\ns1.ts\n#EXT-X-ENDLIST\n";
    const std::string manifest =
        "<MPD type=\"static\"><BaseURL>https://cdn.example:8443/v/</BaseURL></MPD>";
    const std::string plain_manifest =
        "<MPD type=\"static\"><BaseURL>http://_https.cdn.example:8443/v/</BaseURL></MPD>";
    struct Case {
        std::string what;
        std::string path;
        std::string answer;  // the site's
        std::string head;    // a line that the head passed on holds
        std::string body;    // the body passed on
    };
    const Case cases[] = {
        {"a playlist in chunks", "/index.m3u8",
         "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nX-Site: kept\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
             to_hex(playlist.size()) + "\r\n" + playlist + "\r\n0\r\n\r\n",
         "Content-Length: " + std::to_string(plain_playlist.size()) + "\r\n", plain_playlist},
        {"a manifest with its length", "/manifest.mpd",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(manifest.size()) +
             "\r\nX-Site: kept\r\n\r\n" + manifest,
         "Content-Length: " + std::to_string(plain_manifest.size()) + "\r\n", plain_manifest},
        {"a redirect to https", "/moved",
         "HTTP/1.1 302 Found\r\nLocation: https://cdn.example/s0.ts\r\nX-Site: kept\r\n"
         "Content-Length: 0\r\n\r\n",
         "Location: http://_https.cdn.example:443/s0.ts\r\n", ""},
        {"a redirect on the same site", "/moved-here",
         "HTTP/1.1 302 Found\r\nLocation: /s0.ts\r\nX-Site: kept\r\nContent-Length: 0\r\n\r\n",
         "Location: /s0.ts\r\n", ""},
        {"an error page at a playlist's address", "/gone.m3u8",
         "HTTP/1.1 404 Not Found\r\nX-Site: kept\r\nContent-Length: " +
             std::to_string(playlist.size()) + "\r\n\r\n" + playlist,
         "HTTP/1.1 404 Not Found\r\n", playlist},
    };
    for (const Case& tried : cases) {
        const LoopbackServer site(
            [&tried](const qinglan::testing::RecordedRequest&, qinglan::testing::Connection& c) {
                c.send(tried.answer);
            });
        const FetchProxy proxy(false, 8);
        const std::string answer = through_proxy(
            proxy, "GET " + site.origin() + tried.path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        const std::size_t head_end = answer.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << tried.what << ": " << answer;
        const std::string head = answer.substr(0, head_end + 2);
        EXPECT_NE(head.find(tried.head), std::string::npos) << tried.what << ": " << head;
        EXPECT_NE(head.find("X-Site: kept\r\n"), std::string::npos) << tried.what;
        EXPECT_EQ(head.find("chunked"), std::string::npos) << tried.what;
        EXPECT_EQ(answer.substr(head_end + 4), tried.body) << tried.what;
    }
}

// A plain form names an https site, and that site is asked over TLS or not at all: never in
// plain http, whatever its port.
TEST(FetchProxy, ReachesThePlainFormsSiteOnlyOverTls) {
    std::uint16_t port = 0;
    const UniqueFd listener = bound_on_loopback(port);
    ASSERT_TRUE(listener.valid());
    std::string first_bytes;
    std::thread site([&listener, &first_bytes] {
        pollfd waiting{listener.get(), POLLIN, 0};
        if (poll(&waiting, 1, 10'000) <= 0) {
            return;
        }
        const UniqueFd connection(accept(listener.get(), nullptr, nullptr));
        char buffer[16];
        pollfd entry{connection.get(), POLLIN, 0};
        if (poll(&entry, 1, 10'000) > 0) {
            const ssize_t count = recv(connection.get(), buffer, sizeof(buffer), 0);
            first_bytes.assign(buffer, static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        }
    });  // and it closes the connection: the handshake fails
    const FetchProxy proxy(false, 8);
    const std::string answer =
        through_proxy(proxy, "GET http://_https.127.0.0.1:" + std::to_string(port) +
                                 "/seg.ts HTTP/1.1\r\nConnection: close\r\n\r\n");
    site.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Site Certificate Not Verified")) << answer;
    ASSERT_FALSE(first_bytes.empty());
    EXPECT_EQ(first_bytes[0], '\x16') << first_bytes;  // a TLS handshake record
}

// A plain form is judged as the https address it names: one that a hostile playlist writes
// itself reaches no private address, and a host that is no site is no target.
TEST(FetchProxy, JudgesAPlainFormByTheSiteItNames) {
    const LoopbackServer site = LoopbackServer::serving("site says hi");
    const FetchProxy proxy(true, 8);
    const std::string port = std::to_string(site.port());
    struct Case {
        std::string address;
        bool refused;  // else answered 400
    };
    const Case cases[] = {
        {"http://_https.127.0.0.1:" + port + "/seg.ts", true},
        {"http://_HTTPS.127.0.0.1:" + port + "/seg.ts", true},
        {"http://_https.localhost:" + port + "/seg.ts", true},
        {"http://_https.10.0.0.1/seg.ts", true},
        {"http://_https.169.254.169.254:80/latest/meta-data", true},
        {"http://_https./seg.ts", false},
        {"http://_https._https.127.0.0.1:" + port + "/seg.ts", false},
        {"http://_https.127.0.0.%31:" + port + "/seg.ts", false},
        {"http://_https.[::1]:" + port + "/seg.ts", false},
        {"http://x@_https.127.0.0.1:" + port + "/seg.ts", false},
    };
    std::size_t refused = 0;
    for (const Case& tried : cases) {
        const std::string answer =
            through_proxy(proxy, "GET " + tried.address + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(answer.starts_with(tried.refused ? "HTTP/1.1 403" : "HTTP/1.1 400"))
            << tried.address << ": " << answer;
        refused += tried.refused ? 1 : 0;
    }
    EXPECT_EQ(proxy.refused(), refused);
    EXPECT_TRUE(site.requests().empty());
}

// A site's proxy on loopback that stands in for the site too: it takes a CONNECT, opens the
// "tunnel" (or refuses it), and answers the request that comes through it itself, so that a
// public target can be reached without a byte leaving loopback. It notes every head it reads.
class TunnelStandIn {
  public:
    explicit TunnelStandIn(bool opens) : opens_(opens) {
        listener_ = bound_on_loopback(port_);
        if (listener_.valid()) {
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~TunnelStandIn() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    TunnelStandIn(const TunnelStandIn&) = delete;
    TunnelStandIn& operator=(const TunnelStandIn&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<std::string> heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd entry{listener_.get(), POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) {
                continue;
            }
            const UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.valid() || !read_head(client.get()).starts_with("CONNECT ")) {
                continue;
            }
            if (!opens_) {
                answer(client.get(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            answer(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n");
            if (!read_head(client.get()).empty()) {
                answer(client.get(),
                       "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
                       "site says hi");
            }
        }
    }

    // A head as it came, noted; empty when none came whole within 5 s.
    std::string read_head(int client) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
            pollfd entry{client, POLLIN, 0};
            char byte = 0;
            // A byte at a time: nothing after the head is taken.
            if (poll(&entry, 1, 5000) <= 0 || recv(client, &byte, 1, 0) != 1) {
                return {};
            }
            head += byte;
        }
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
        return head;
    }

    static void answer(int client, std::string_view bytes) {
        send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    bool opens_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

SiteProxies every_site_through(std::uint16_t port) {
    SiteProxies proxies;
    std::string problem;
    EXPECT_TRUE(proxies.add("*=http://127.0.0.1:" + std::to_string(port), problem)) << problem;
    return proxies;
}

TEST(FetchProxy, ReachesAPublicTargetThroughAProxyOnLoopbackAndNoPrivateTarget) {
    const TunnelStandIn site_proxy(true);
    ASSERT_NE(site_proxy.port(), 0);
    // Private targets refused: the proxy is the operator's, on loopback all the same.
    const FetchProxy fetcher(true, 8, std::size_t{4} << 20, nullptr,
                             every_site_through(site_proxy.port()));
    const std::string answer =
        through_proxy(fetcher, "GET http://1.1.1.1/seg.ts HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("site says hi")) << answer;
    const std::vector<std::string> heads = site_proxy.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_TRUE(heads[0].starts_with("CONNECT 1.1.1.1:80 HTTP/1.1\r\n")) << heads[0];
    EXPECT_TRUE(heads[1].starts_with("GET /seg.ts HTTP/1.1\r\n")) << heads[1];

    const std::string private_targets[] = {
        "GET http://127.0.0.1:" + std::to_string(site_proxy.port()) + "/seg.ts HTTP/1.1\r\n\r\n",
        "GET http://localhost/seg.ts HTTP/1.1\r\n\r\n",
        "CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n",
        "CONNECT [::ffff:169.254.169.254]:80 HTTP/1.1\r\n\r\n",
    };
    for (const std::string& request : private_targets) {
        EXPECT_TRUE(through_proxy(fetcher, request).starts_with("HTTP/1.1 403")) << request;
    }
    EXPECT_EQ(site_proxy.heads().size(), 2u);  // nothing of them went to the proxy
}

TEST(FetchProxy, AProxyThatRefusesTheTunnelFailsTheRequestAsTheProxys) {
    const TunnelStandIn site_proxy(false);
    ASSERT_NE(site_proxy.port(), 0);
    const FetchProxy fetcher(false, 8, std::size_t{4} << 20, nullptr,
                             every_site_through(site_proxy.port()));
    for (const std::string request :
         {"GET http://1.1.1.1/seg.ts HTTP/1.1\r\n\r\n", "CONNECT 1.1.1.1:443 HTTP/1.1\r\n\r\n"}) {
        const std::string answer = through_proxy(fetcher, request);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Site Proxy Failed\r\n")) << answer;
    }
    EXPECT_EQ(site_proxy.heads().size(), 2u);
}

// What a relay's fetches came to, as the fetcher notes them on the listener it adopted: each
// request goes over a connection of its own, and the client reads its answer whole, or only its
// first bytes and then closes (as ffmpeg closes a connection to seek).
TEST(FetchProxy, NotesTheFetchesThatFailedWhileTheClientWaited) {
    // More than the sockets between hold: a client that closes early leaves most of it.
    const std::string body(std::size_t{16} << 20, 'x');
    const LoopbackServer site([&body](const qinglan::testing::RecordedRequest& request,
                                      qinglan::testing::Connection& client) {
        const std::string& line = request.request_line;
        if (line.find("/whole") != std::string::npos) {
            client.send(http_response(200, body));
        } else if (line.find("/moved") != std::string::npos) {
            client.send(http_response(302, "", "Location: /whole\r\n"));
        } else if (line.find("/past-the-end") != std::string::npos) {
            client.send(http_response(416, ""));
        } else if (line.find("/missing") != std::string::npos) {
            client.send(http_response(404, "gone"));
        } else if (line.find("/cut-chunks") != std::string::npos) {
            client.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n");
        } else if (line.find("/cut") != std::string::npos) {
            client.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..");
        }
    });
    struct Case {
        const char* path;
        bool read_whole;  // else the client closes after the head
        bool failed;
    };
    const Case cases[] = {
        {"/whole", true, false},  {"/moved", true, false}, {"/past-the-end", true, false},
        {"/whole", false, false},  // the client let it go
        {"/missing", true, true}, {"/cut", true, true},    {"/cut-chunks", true, true},
    };
    for (const Case& c : cases) {
        std::shared_ptr<const FetchProxy::Fetches> fetches;
        {
            FetchProxy proxy(false, 8);
            std::uint16_t port = 0;
            const std::unique_ptr<FetchProxy::Adopted> adopted =
                proxy.adopt(bound_on_loopback(port));
            fetches = adopted->fetches();
            const int socket = testing::connect_to_loopback(port);
            ASSERT_GE(socket, 0);
            const std::string request =
                "GET " + site.origin() + c.path + " HTTP/1.1\r\nConnection: close\r\n\r\n";
            send(socket, request.data(), request.size(), MSG_NOSIGNAL);
            for (std::string received; received.find("\r\n\r\n") == std::string::npos;) {
                pollfd entry{socket, POLLIN, 0};
                char buffer[64];
                const ssize_t count = poll(&entry, 1, 5000) > 0 ? recv(socket, buffer, 64, 0) : 0;
                ASSERT_GT(count, 0) << c.path;
                received.append(buffer, static_cast<std::size_t>(count));
            }
            char buffer[4096];
            while (c.read_whole && recv(socket, buffer, sizeof(buffer), 0) > 0) {
            }
            close(socket);
        }  // the fetcher's connections end with it
        const std::optional<std::string> failed = fetches->first_failed();
        EXPECT_EQ(failed.has_value(), c.failed) << c.path << ": " << failed.value_or("");
        if (failed) {
            EXPECT_NE(failed->find(c.path), std::string::npos) << *failed;
        }
    }
}

// A resolver worker's requests, on the listener of its namespace, are held to the rules that its
// pool sets before each resolve: the Cookie header stays within the resolve's cookie site (none:
// anywhere), private targets are refused where the resolve says so, and what was refused is
// noted for the pool. A playlist passes as it came: the worker judges it itself.
TEST(FetchProxy, HoldsAWorkersRequestsToTheRulesOfItsResolve) {
    const std::string live_playlist =
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg.ts\n#EXTINF:2,\n"
        "https://cdn.example/seg1.ts\n";
    const std::string redirect =
        "HTTP/1.1 302 Found\r\nLocation: https://cdn.example/seg1.ts\r\nContent-Length: 0\r\n\r\n";
    const LoopbackServer site([&](const qinglan::testing::RecordedRequest& request,
                                  qinglan::testing::Connection& client) {
        client.send(request.request_line.find(".m3u8") != std::string::npos
                        ? http_response(200, live_playlist,
                                        "Content-Type: application/vnd.apple.mpegurl\r\n")
                    : request.request_line.find("/moved") != std::string::npos
                        ? redirect
                        : http_response(200, "page"));
    });
    FetchProxy proxy(false, 8);
    std::uint16_t port = 0;
    const std::unique_ptr<FetchProxy::Adopted> adopted =
        proxy.adopt_worker(bound_on_loopback(port));
    FetchProxy::WorkerRules& rules = *adopted->worker_rules();
    using Stop = FetchProxy::WorkerRules::Stop;
    struct Case {
        const char* cookie_site;
        bool refuse_private;
        const char* host;  // as the request names the site
        bool reaches;      // the site gets the request
        bool with_cookie;  // with its Cookie header
    };
    const Case cases[] = {
        {"", false, "127.0.0.1", true, true},
        {"127.0.0.1", false, "127.0.0.1", true, true},
        {"localhost", false, "LocalHost", true, true},
        {"localhost", false, "127.0.0.1", true, false},
        {"host", false, "localhost", true, false},
        {"", true, "127.0.0.1", false, false},
        {"localhost", true, "localhost", false, false},
    };
    const std::string at_port = ":" + std::to_string(site.port());
    for (const Case& c : cases) {
        const std::string what = std::string(c.cookie_site) + " " + c.host;
        rules.begin(c.cookie_site, c.refuse_private);
        const std::size_t seen_before = site.requests().size();
        const std::string answer = through_port(
            port, {"GET http://" + std::string(c.host) + at_port +
                   "/page HTTP/1.1\r\nCookie: session=1\r\nConnection: close\r\n\r\n"});
        const std::vector<qinglan::testing::RecordedRequest> seen = site.requests();
        ASSERT_EQ(seen.size() > seen_before, c.reaches) << what;
        const auto [stop, message] = rules.stopped();
        if (c.reaches) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << what << ": " << answer;
            EXPECT_EQ(seen.back().head.find("Cookie: session=1") != std::string::npos,
                      c.with_cookie)
                << what;
            EXPECT_EQ(stop, Stop::none) << what;
        } else {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << what << ": " << answer;
            EXPECT_EQ(stop, Stop::refused) << what;
            EXPECT_EQ(message, std::string(c.host) + " is not a public address");
        }
    }
    rules.begin("", false);
    const std::string playlist = through_port(
        port, {"GET " + site.origin() + "/live.m3u8 HTTP/1.1\r\nConnection: close\r\n\r\n"});
    EXPECT_TRUE(playlist.starts_with("HTTP/1.1 200")) << playlist;
    EXPECT_TRUE(playlist.ends_with(live_playlist)) << playlist;
    // What the worker reads becomes rows: its playlists and redirects name https addresses as
    // the site wrote them, never in the plain form that ffmpeg is handed.
    const std::string moved = through_port(
        port, {"GET " + site.origin() + "/moved HTTP/1.1\r\nConnection: close\r\n\r\n"});
    EXPECT_NE(moved.find("Location: https://cdn.example/seg1.ts\r\n"), std::string::npos) << moved;
    // The fetcher's own port, as a relay's ffmpeg uses it, refuses the same playlist.
    EXPECT_NE(through_proxy(proxy, "GET " + site.origin() +
                                       "/live.m3u8 HTTP/1.1\r\nConnection: close\r\n\r\n")
                  .find("Live Stream Refused"),
              std::string::npos);
}

// A proxy that answers whatever is asked with bytes of the test's choosing, as soon as the
// first bytes come, and notes all that it received.
class ScriptedProxy {
  public:
    explicit ScriptedProxy(std::string reply) : reply_(std::move(reply)) {
        listener_ = bound_on_loopback(port_);
        if (listener_.valid()) {
            thread_ = std::thread([this] { serve_one(); });
        }
    }
    ~ScriptedProxy() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    ScriptedProxy(const ScriptedProxy&) = delete;
    ScriptedProxy& operator=(const ScriptedProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // All that came, once the client has closed (or 5 s have passed).
    std::string received() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return received_;
    }

  private:
    void serve_one() {
        pollfd waiting{listener_.get(), POLLIN, 0};
        if (poll(&waiting, 1, 5000) <= 0) {
            return;
        }
        const UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        bool answered = false;
        for (;;) {
            pollfd entry{client.get(), POLLIN, 0};
            char buffer[4096];
            if (poll(&entry, 1, 5000) <= 0) {
                return;
            }
            const ssize_t count = recv(client.get(), buffer, sizeof(buffer), 0);
            if (count <= 0) {
                return;
            }
            received_.append(buffer, static_cast<std::size_t>(count));
            if (!answered) {
                send(client.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
                answered = true;
            }
        }
    }

    std::string reply_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::string received_;
    std::thread thread_;
};

TEST(SiteProxyTunnel, OpensOnlyOnAnAnswerThatGrantsItAndGivesTheProxyTheSitesName) {
    using namespace std::string_literals;
    const std::string socks_granted = "\x05\x00"s + "\x05\x00\x00\x03\x09localhost\x01\xbb"s;
    struct Case {
        std::string what;
        std::string scheme;
        std::string reply;
        bool opens;
    };
    const Case cases[] = {
        {"granted", "http", "HTTP/1.1 200 Connection established\r\n\r\n", true},
        {"a login wanted", "http", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false},
        {"bytes after the answer", "http", "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK", false},
        {"not HTTP", "http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false},
        {"a head without end", "http", "HTTP/1.1 200 OK\r\nX: " + std::string(64 * 1024, 'x'),
         false},
        {"granted, a name bound", "socks5h", socks_granted, true},
        {"granted, an IPv6 address bound", "socks5h",
         "\x05\x00"s + "\x05\x00\x00\x04"s + std::string(16, '\0') + "\x01\xbb"s, true},
        {"no method without a login", "socks5h", "\x05\xff"s, false},
        {"the site refused", "socks5h", "\x05\x00\x05\x05\x00\x01\0\0\0\0\0\0"s, false},
        {"an unknown address type", "socks5h", "\x05\x00\x05\x00\x00\x07\0\0\0\0"s, false},
        {"cut short", "socks5h", "\x05\x00\x05\x00"s, false},
    };
    for (const Case& c : cases) {
        ScriptedProxy scripted(c.reply);
        std::string problem;
        const std::optional<SiteProxy> proxy = parse_site_proxy(
            "*=" + c.scheme + "://127.0.0.1:" + std::to_string(scripted.port()), problem);
        ASSERT_TRUE(proxy) << problem;
        UniqueFd tunnel = connect_through(*proxy, "site.example", 443, 2000, problem);
        EXPECT_EQ(tunnel.valid(), c.opens) << c.what << ": " << problem;
        tunnel.reset();
        const std::string asked = scripted.received();
        if (c.scheme == "http") {
            EXPECT_TRUE(asked.starts_with("CONNECT site.example:443 HTTP/1.1\r\n")) << asked;
            EXPECT_NE(asked.find("\r\nHost: site.example:443\r\n"), std::string::npos) << asked;
        } else if (c.what != "no method without a login") {
            // The name goes to the proxy, which looks it up itself.
            EXPECT_EQ(asked, "\x05\x01\x00"s + "\x05\x01\x00\x03\x0csite.example\x01\xbb"s)
                << c.what;
        }
    }
}

TEST(SiteProxyTunnel, AProxyThatIsDownOrSilentFailsWithinItsTime) {
    // A port that nobody listens on, and one whose listener never accepts nor answers.
    std::uint16_t silent_port = 0;
    const UniqueFd silent = bound_on_loopback(silent_port);
    ASSERT_TRUE(silent.valid());
    std::uint16_t closed_port = 0;
    const UniqueFd closed = bound_on_loopback(closed_port, false);  // bound, never listening
    ASSERT_TRUE(closed.valid());
    for (const std::string scheme : {"http", "socks5h"}) {
        for (const auto& [port, why] :
             {std::pair{closed_port, "the proxy could not be reached"},
              std::pair{silent_port, "the proxy did not answer in time"}}) {
            std::string problem;
            const std::optional<SiteProxy> proxy =
                parse_site_proxy("*=" + scheme + "://127.0.0.1:" + std::to_string(port), problem);
            ASSERT_TRUE(proxy) << problem;
            const UniqueFd tunnel = connect_through(*proxy, "site.example", 443, 500, problem);
            EXPECT_FALSE(tunnel.valid());
            EXPECT_EQ(problem, why) << scheme;
        }
    }
}

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// What a fetch of `url` by libcurl, set up on `connector` as the proxied files and the pictures
// are, came to.
struct CurlFetched {
    unsigned status = 0;
    std::string body;
    bool refused = false;
};
CurlFetched fetch_with_libcurl(const SiteConnector& connector, const std::string& url) {
    SiteTransfer site(connector, url);
    CurlFetched fetched;
    if (site.handle() == nullptr) {
        ADD_FAILURE() << "no libcurl handle";
        return fetched;
    }
    curl_easy_setopt(site.handle(), CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(site.handle(), CURLOPT_WRITEDATA, &fetched.body);
    curl_easy_setopt(site.handle(), CURLOPT_TIMEOUT_MS, 10'000L);
    curl_easy_perform(site.handle());
    fetched.status = site.head().status();
    fetched.refused = site.refused_target();
    return fetched;
}

// An environment variable of the test's process, set for as long as this lives.
class EnvironmentSetting {
  public:
    EnvironmentSetting(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentSetting() { ::unsetenv(name_); }
    EnvironmentSetting(const EnvironmentSetting&) = delete;
    EnvironmentSetting& operator=(const EnvironmentSetting&) = delete;

  private:
    const char* name_;
};

// The site connector judges a name by every address that it stands for, and the connections of
// libcurl (the proxied files', the pictures') are its own: before, libcurl's hook judged only
// the address that libcurl went on to connect to, so a name that pointed at a public address and
// a private one was reached. A proxy in the environment (all_proxy) is not libcurl's way out
// either: a site's proxy is --site-proxy's alone.
TEST(SiteConnector, ItAndLibcurlOnItJudgeANameByEveryAddressThatItStandsFor) {
    const TunnelStandIn site_proxy(true);
    ASSERT_NE(site_proxy.port(), 0);
    const LoopbackServer environment_proxy = LoopbackServer::serving("not the site");
    const EnvironmentSetting all_proxy("all_proxy", environment_proxy.origin());
    struct Case {
        const char* what;
        std::vector<std::string> addresses;
        SiteFailure failure;
    };
    const Case cases[] = {
        {"public", {"1.1.1.1"}, SiteFailure::none},
        {"public, then private", {"1.1.1.1", "127.0.0.1"}, SiteFailure::private_target},
        {"private, then public", {"10.0.0.1", "1.1.1.1"}, SiteFailure::private_target},
        {"link-local", {"169.254.169.254"}, SiteFailure::private_target},
        {"found nowhere", {}, SiteFailure::unreachable},
    };
    for (const Case& c : cases) {
        BoundedLookups lookups(answering(c.addresses), 4);
        const SiteConnector connector("test", true, every_site_through(site_proxy.port()), 2'000,
                                      lookups);
        const std::size_t heads_before = site_proxy.heads().size();
        ReachedSite reached = connector.connect("localhost", 80);
        EXPECT_EQ(reached.failure, c.failure) << c.what;
        EXPECT_EQ(reached.socket.valid(), c.failure == SiteFailure::none) << c.what;
        EXPECT_EQ(reached.tunnelled, c.failure == SiteFailure::none) << c.what;
        reached = {};  // the stand-in serves one connection at a time
        const CurlFetched fetched = fetch_with_libcurl(connector, "http://localhost/clip.mp4");
        EXPECT_EQ(fetched.refused, c.failure == SiteFailure::private_target) << c.what;
        const std::vector<std::string> heads = site_proxy.heads();
        if (c.failure != SiteFailure::none) {
            EXPECT_EQ(fetched.status, 0u) << c.what;
            EXPECT_EQ(heads.size(), heads_before) << c.what << ": nothing goes to the proxy";
            continue;
        }
        EXPECT_EQ(std::pair(fetched.status, fetched.body),
                  std::pair(200u, std::string("site says hi")));
        ASSERT_EQ(heads.size(), heads_before + 3) << c.what;
        for (const std::size_t connect : {heads_before, heads_before + 1}) {
            EXPECT_TRUE(heads[connect].starts_with("CONNECT localhost:80 HTTP/1.1\r\n"))
                << heads[connect];
        }
        EXPECT_TRUE(heads.back().starts_with("GET /clip.mp4 HTTP/1.1\r\n")) << heads.back();
    }
    EXPECT_TRUE(environment_proxy.requests().empty());
}

}  // namespace
}  // namespace qinglan::service
