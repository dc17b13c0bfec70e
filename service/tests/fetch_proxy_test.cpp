// The relays' fetcher: an HTTP proxy on loopback that passes ffmpeg's requests on, and refuses
// every target that is not public when the service refuses private targets.
#include "service/relay/fetch_proxy.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "service/tests/service_process.h"
#include "tests/support/loopback_server.h"

namespace qinglan::service {
namespace {

using qinglan::testing::http_response;
using qinglan::testing::LoopbackServer;

// Sends `request` to the proxy and gives what came back until it closed (or 5 s passed).
std::string through_proxy(const FetchProxy& proxy, const std::string& request) {
    const std::string address = proxy.address();
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    const int socket = testing::connect_to_loopback(port);
    if (socket < 0) {
        return {};
    }
    send(socket, request.data(), request.size(), MSG_NOSIGNAL);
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
        // A tunnel stays open: what the site answered is enough.
        if (request.starts_with("CONNECT") && received.find("site says hi") != std::string::npos) {
            break;
        }
    }
    close(socket);
    return received;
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
    const std::string tunnelled =
        through_proxy(proxy, "CONNECT 127.0.0.1:" + std::to_string(site.port()) +
                                 " HTTP/1.1\r\n\r\nGET /in-tunnel HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(tunnelled.starts_with("HTTP/1.1 200 Connection established\r\n\r\n")) << tunnelled;
    EXPECT_NE(tunnelled.find("site says hi"), std::string::npos);

    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].request_line, "GET /seg-1.ts?x=1 HTTP/1.1");
    EXPECT_NE(requests[0].head.find("Referer: http://watch.example/\r\n"), std::string::npos);
    // The connection's own headers are the fetcher's to set: the site may keep the connection
    // unless the client asked that its own end.
    EXPECT_EQ(requests[0].head.find("Connection:"), std::string::npos);
    EXPECT_EQ(requests[0].head.find("Proxy-"), std::string::npos);
    EXPECT_EQ(requests[0].head.find("keep-alive"), std::string::npos);
    EXPECT_NE(requests[1].head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(requests[2].request_line, "GET /in-tunnel HTTP/1.1");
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

}  // namespace
}  // namespace qinglan::service
