// A site's transfer through libcurl performed in coroutines on one event loop: each of libcurl's
// waits suspends its own coroutine alone, so slow transfers run side by side on the loop's one
// thread, and each ends as curl_easy_perform ends it on a thread (a body refused, libcurl's own
// time limits, a callback that aborts, a site that is not there).
#include "service/relay/site_transfer.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "service/loop_coroutines.h"
#include "service/relay/site_connector.h"
#include "service/tests/test_lookups.h"

namespace qinglan::service {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kPieces = 6;

// The body of /pieces/<tag>: kPieces pieces that name their transfer.
std::string piece(std::string_view tag, int index) {
    return std::string(tag) + std::to_string(index) + ";";
}
std::string all_pieces(std::string_view tag) {
    std::string body;
    for (int index = 0; index < kPieces; ++index) {
        body += piece(tag, index);
    }
    return body;
}

// One connection to SlowSite, answered with Asio's handlers (no coroutines of the site's own: the
// ones under test are the loop's).
class SlowAnswer : public std::enable_shared_from_this<SlowAnswer> {
  public:
    explicit SlowAnswer(tcp::socket socket)
        : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

    void start() {
        http::async_read(socket_, buffer_, request_,
                         [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                             if (!error) {
                                 self->answer();
                             }
                         });
    }

  private:
    void answer() {
        const std::string target(request_.target());
        const bool pieces = target.starts_with("/pieces/");
        tag_ = pieces ? target.substr(std::string_view("/pieces/").size()) : std::string();
        head_ = http::response<http::empty_body>(http::status::ok, 11);
        head_.set(http::field::content_type, "application/octet-stream");
        head_.content_length(pieces ? all_pieces(tag_).size() : 1000);
        serializer_.emplace(head_);
        http::async_write_header(
            socket_, *serializer_,
            [self = shared_from_this(), pieces](boost::system::error_code error, std::size_t) {
                if (!error) {
                    pieces ? self->send_piece() : self->stall();
                }
            });
    }

    void send_piece() {
        sending_ = piece(tag_, sent_);
        asio::async_write(
            socket_, asio::buffer(sending_),
            [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                if (error || ++self->sent_ == kPieces) {
                    return;
                }
                self->timer_.expires_after(50ms);
                self->timer_.async_wait([self](boost::system::error_code waited) {
                    if (!waited) {
                        self->send_piece();
                    }
                });
            });
    }

    // A few bytes of the body, then nothing until the site is stopped.
    void stall() {
        sending_ = std::string(10, 'x');
        asio::async_write(socket_, asio::buffer(sending_),
                          [self = shared_from_this()](boost::system::error_code, std::size_t) {
                              self->timer_.expires_after(1h);
                              self->timer_.async_wait([self](boost::system::error_code) {});
                          });
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    boost::beast::flat_buffer buffer_;
    http::request<http::empty_body> request_;
    http::response<http::empty_body> head_;
    std::optional<http::response_serializer<http::empty_body>> serializer_;
    std::string tag_;
    std::string sending_;
    int sent_ = 0;
};

// A site on 127.0.0.1 that serves every connection at once, on a thread of its own:
//   /pieces/<tag>  the pieces, the first with the head and each further one 50 ms after the last;
//   /stall         a head that promises a body, a few bytes of it, and then nothing until the site
//                  is stopped.
class SlowSite {
  public:
    SlowSite() : acceptor_(site_loop_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        accept();
        thread_ = std::thread([this] { site_loop_.run(); });
    }
    ~SlowSite() {
        site_loop_.stop();
        thread_.join();
    }
    SlowSite(const SlowSite&) = delete;
    SlowSite& operator=(const SlowSite&) = delete;

    std::string url(std::string_view target) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
               std::string(target);
    }

  private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
            if (error) {
                return;
            }
            std::make_shared<SlowAnswer>(std::move(socket))->start();
            accept();
        });
    }

    asio::io_context site_loop_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// A port of 127.0.0.1 where nothing listens (one that was free a moment ago).
std::uint16_t closed_port() {
    asio::io_context context;
    const tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// What one transfer's body callback saw.
struct Received {
    std::string tag;
    std::vector<std::string>* order;  // the tags of every transfer's pieces, as they came
    bool refuse = false;
    // Waits a little for each piece, as a relay's write to its client may: in a coroutine, inside
    // libcurl's own call, the coroutine is suspended.
    bool waits = false;
    std::string body;
};

std::size_t take_piece(char* data, std::size_t size, std::size_t count, void* user) {
    auto& received = *static_cast<Received*>(user);
    if (received.refuse) {
        return 0;
    }
    received.order->push_back(received.tag);
    received.body.append(data, size * count);
    if (received.waits) {
        pause_for(2ms);
    }
    return size * count;
}

int abort_at_once(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return 1;
}

struct Site {
    Site() : lookups(answering({"127.0.0.1"}), 4), connector("test", false, {}, 2'000, lookups) {}
    BoundedLookups lookups;
    SiteConnector connector;
};

TEST(SiteTransfer, SlowTransfersInCoroutinesOnOneLoopRunSideBySideEachWithItsWholeBody) {
    const SlowSite slow_site;
    Site site;
    std::vector<std::string> order;
    Received first{"a", &order, false, true, {}};
    Received second{"b", &order, false, false, {}};
    CURLcode results[2] = {CURLE_FAILED_INIT, CURLE_FAILED_INIT};
    unsigned statuses[2] = {0, 0};
    asio::io_context loop;
    for (int index = 0; index < 2; ++index) {
        Received& received = index == 0 ? first : second;
        run_on_loop(loop, [&, index] {
            SiteTransfer transfer(site.connector, slow_site.url("/pieces/" + received.tag));
            ASSERT_NE(transfer.handle(), nullptr);
            curl_easy_setopt(transfer.handle(), CURLOPT_WRITEFUNCTION, &take_piece);
            curl_easy_setopt(transfer.handle(), CURLOPT_WRITEDATA, &received);
            curl_easy_setopt(transfer.handle(), CURLOPT_TIMEOUT_MS, 10'000L);
            results[index] = transfer.perform();
            statuses[index] = transfer.head().status();
        });
    }
    loop.run();
    for (int index = 0; index < 2; ++index) {
        EXPECT_EQ(results[index], CURLE_OK) << curl_easy_strerror(results[index]);
        EXPECT_EQ(statuses[index], 200u);
    }
    EXPECT_EQ(first.body, all_pieces("a"));
    EXPECT_EQ(second.body, all_pieces("b"));
    // Each one's pieces came between the other's: neither held the loop while it waited for its
    // site (a transfer whose callback waits lets the other run then, but no more).
    const auto came_in_one_run = [&](const std::string& tag) {
        const auto from = std::find(order.begin(), order.end(), tag);
        const auto to = std::find(order.rbegin(), order.rend(), tag).base();
        return std::all_of(from, to, [&](const std::string& other) { return other == tag; });
    };
    EXPECT_FALSE(came_in_one_run("a")) << ::testing::PrintToString(order);
    EXPECT_FALSE(came_in_one_run("b")) << ::testing::PrintToString(order);
}

TEST(SiteTransfer, EndsInACoroutineAsCurlEasyPerformEndsItOnAThread) {
    const SlowSite slow_site;
    struct Case {
        const char* what;
        std::string url;
        std::vector<std::pair<CURLoption, long>> options;
        bool refuse;
        CURLcode expected;
        bool waits_for_a_timer;  // ended by one of libcurl's timers while the site is silent
    };
    const Case cases[] = {
        {"a body that is refused", slow_site.url("/pieces/r"), {}, true, CURLE_WRITE_ERROR, false},
        {"a site that stalls past CURLOPT_TIMEOUT_MS",
         slow_site.url("/stall"),
         {{CURLOPT_TIMEOUT_MS, 300}},
         false,
         CURLE_OPERATION_TIMEDOUT,
         true},
        {"a site that stalls below the lowest speed",
         slow_site.url("/stall"),
         {{CURLOPT_LOW_SPEED_LIMIT, 1000}, {CURLOPT_LOW_SPEED_TIME, 1}},
         false,
         CURLE_OPERATION_TIMEDOUT,
         true},
        {"a progress callback that aborts",
         slow_site.url("/pieces/p"),
         {{CURLOPT_NOPROGRESS, 0}},
         false,
         CURLE_ABORTED_BY_CALLBACK,
         false},
        {"no site at its port",
         "http://127.0.0.1:" + std::to_string(closed_port()) + "/",
         {},
         false,
         CURLE_COULDNT_CONNECT,
         false},
    };
    Site site;
    for (const Case& c : cases) {
        const auto perform = [&] {
            std::vector<std::string> order;
            Received received{"x", &order, c.refuse, false, {}};
            SiteTransfer transfer(site.connector, c.url);
            EXPECT_NE(transfer.handle(), nullptr);
            curl_easy_setopt(transfer.handle(), CURLOPT_WRITEFUNCTION, &take_piece);
            curl_easy_setopt(transfer.handle(), CURLOPT_WRITEDATA, &received);
            curl_easy_setopt(transfer.handle(), CURLOPT_XFERINFOFUNCTION, &abort_at_once);
            curl_easy_setopt(transfer.handle(), CURLOPT_CONNECTTIMEOUT_MS, 2'000L);
            curl_easy_setopt(transfer.handle(), CURLOPT_TIMEOUT_MS, 10'000L);
            for (const auto& [option, value] : c.options) {
                curl_easy_setopt(transfer.handle(), option, value);
            }
            return transfer.perform();
        };
        EXPECT_EQ(perform(), c.expected) << c.what << ", on a thread";
        asio::io_context loop;
        CURLcode in_coroutine = CURLE_OK;
        bool ended = false;
        int ticks = 0;  // the loop's other work, done while the transfer waited
        run_on_loop(loop, [&] {
            in_coroutine = perform();
            ended = true;
        });
        run_on_loop(loop, [&] {
            while (!ended) {
                pause_for(10ms);
                ++ticks;
            }
        });
        loop.run();
        EXPECT_EQ(in_coroutine, c.expected) << c.what << ": " << curl_easy_strerror(in_coroutine);
        if (c.waits_for_a_timer) {
            EXPECT_GT(ticks, 10) << c.what;
        }
    }
}

}  // namespace
}  // namespace qinglan::service
