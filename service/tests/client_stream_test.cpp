// What a relay's client is written: a client that has the last bytes of its answer may ask for
// its next download at once, so the relay leaves its download before those bytes go out.
#include "service/relay/client_stream.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "service/unique_fd.h"

namespace qinglan::service {
namespace {

// One kind of answer: head_only is handed to the stream, and answer drives the stream the way the
// relay would.
struct AnswerCase {
    const char* name;
    bool head_only;
    std::function<void(ClientStream&)> answer;
    std::string body_as_sent;  // what follows the head
};

RelayHead head_of_length(std::uint64_t length) {
    RelayHead head;
    head.result(http::status::ok);
    head.set(http::field::content_length, std::to_string(length));
    return head;
}

RelayHead chunked_head() {
    RelayHead head;
    head.result(http::status::ok);
    head.set(http::field::transfer_encoding, "chunked");
    return head;
}

// Counts the bytes that reached the peer's end and are not yet read, without reading them; a
// failed ioctl counts as none.
std::size_t bytes_waiting(int socket) {
    int count = 0;
    return ioctl(socket, FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
}

TEST(ClientStream, WritesEachKindOfAnswerAndLeavesItsDownloadJustBeforeItsLastBytes) {
    const std::vector<AnswerCase> cases = {
        {"a length in two pieces", false,
         [](ClientStream& client) {
             ASSERT_TRUE(client.send_head(head_of_length(10)));
             ASSERT_TRUE(client.send_body("hello"));
             ASSERT_TRUE(client.send_body("world"));
             ASSERT_TRUE(client.end_body());
         },
         "helloworld"},
        {"chunks", false,
         [](ClientStream& client) {
             // Each send_body becomes one chunk led by its length in hex ("big world" is 9 bytes,
             // so "9"), and end_body writes the zero-length chunk.
             ASSERT_TRUE(client.send_head(chunked_head()));
             ASSERT_TRUE(client.send_body("hello"));
             ASSERT_TRUE(client.send_body("big world"));
             ASSERT_TRUE(client.end_body());
         },
         "5\r\nhello\r\n9\r\nbig world\r\n0\r\n\r\n"},
        {"a head alone", true,
         [](ClientStream& client) { ASSERT_TRUE(client.send_head(head_of_length(10))); }, ""},
        {"a refusal", false, [](ClientStream& client) { client.refuse(429, "busy", 10); },
         "busy\n"},
    };
    for (const AnswerCase& answer : cases) {
        SCOPED_TRACE(answer.name);
        int ends[2];
        // The stream writes on ends[0] and the test reads at ends[1]; both UniqueFds close their
        // ends after each case.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        const UniqueFd relay(ends[0]);
        const UniqueFd peer(ends[1]);
        ClientStream client(relay.get(), RelayOptions{}, RelayClock::now(), answer.head_only);
        std::vector<std::size_t> seen_when_left;
        // The hook records how many bytes had reached the peer when it ran, which the checks below
        // compare with the total.
        client.before_last_bytes([&] { seen_when_left.push_back(bytes_waiting(peer.get())); });
        answer.answer(client);
        // The hook runs exactly once for each answer, the head alone and the refusal included.
        ASSERT_EQ(seen_when_left.size(), 1u);
        // Strictly fewer bytes had arrived when the hook ran than at the end, so some bytes were
        // still to be written after the download was left.
        EXPECT_LT(seen_when_left[0], bytes_waiting(peer.get()));
        // The buffer is sized to the bytes waiting, and recv must fill it in one call.
        std::string received(bytes_waiting(peer.get()), '\0');
        ASSERT_EQ(recv(peer.get(), received.data(), received.size(), 0),
                  static_cast<ssize_t>(received.size()));
        // The body is what follows the blank line ending the head; for the head alone it must be
        // empty.
        const std::size_t head_end = received.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        EXPECT_EQ(received.substr(head_end + 4), answer.body_as_sent);
    }
}

}  // namespace
}  // namespace qinglan::service
