// A head read from a socket that does not belong to Beast's streams (a TLS session of the
// fetcher's own, a site's proxy): its bytes are given to Beast's parser as they come, which alone
// says where the head ends, and what the parser has not taken is held only up to the head's
// limit, so that a peer that never ends its head grows nothing.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qinglan::service {

enum class HeadFed {
    whole,     // the parser has the whole head; what follows it stays in the buffer
    more,      // the head goes on: more bytes are wanted
    too_long,  // the head is longer than its limit
    not_http,  // the parser refused the bytes
};

// Gives `parser` what `buffer` holds, no more of it than a head of `most` bytes can still hold
// after `head` (what the parser took before), and moves what the parser takes from `buffer` to
// the end of `head`. The parser returns once the head is whole: a body is left in `buffer`.
template <bool is_request, class Body, class Allocator>
HeadFed feed_head(boost::beast::http::parser<is_request, Body, Allocator>& parser,
                  std::string& buffer, std::string& head, std::size_t most) {
    namespace http = boost::beast::http;
    parser.eager(false);
    parser.header_limit(static_cast<std::uint32_t>(most));
    const std::size_t shown = std::min(buffer.size(), most - std::min(head.size(), most));
    boost::beast::error_code error;
    const std::size_t used = parser.put(boost::asio::buffer(buffer.data(), shown), error);
    head.append(buffer, 0, used);
    buffer.erase(0, used);
    if (error && error != http::error::need_more) {
        return error == http::error::header_limit ? HeadFed::too_long : HeadFed::not_http;
    }
    if (parser.is_header_done()) {
        return HeadFed::whole;
    }
    return head.size() + buffer.size() >= most ? HeadFed::too_long : HeadFed::more;
}

}  // namespace qinglan::service
