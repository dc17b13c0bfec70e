// The watch-page address in the request: the raw kw value and what the resolver is given for it.
#include "service/resolve/watch_address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "lookup/hex.h"
#include "lookup/percent_encoding.h"

namespace qinglan::service {
namespace {

TEST(RequestTarget, SplitsAtTheFirstQuestionMarkOnly) {
    struct Case {
        const char* target;
        const char* path;
        const char* query;
    };
    const Case cases[] = {
        {"/parse.php?kw=http://h/w?v=1?x", "/parse.php", "kw=http://h/w?v=1?x"},
        {"/parse.php", "/parse.php", ""},
        {"/parse.php?", "/parse.php", ""},
        {"/?kw=", "/", "kw="},
    };
    for (const Case& c : cases) {
        const RequestTarget target = split_request_target(c.target);
        EXPECT_EQ(target.path, c.path) << c.target;
        EXPECT_EQ(target.query, c.query) << c.target;
    }
}

TEST(RawKwValue, IsEverythingAfterTheFirstKwParameterUndecoded) {
    struct Case {
        const char* query;
        std::optional<std::string_view> kw;
    };
    const Case cases[] = {
        // The watch address's own & = ? % and even "kw=" stay in the value.
        {"kw=http://h/w?v=1&t=2&kw=3", "http://h/w?v=1&t=2&kw=3"},
        {"kw=http://h/a%20b%26c", "http://h/a%20b%26c"},
        {"kw=", ""},
        {"a=1&kw=http://h/?b=2", "http://h/?b=2"},
        {"kw=a=b==", "a=b=="},
        // "kw=" must start a parameter.
        {"xkw=1", std::nullopt},
        {"a=kw=1", std::nullopt},
        {"", std::nullopt},
        {"KW=1", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(raw_kw_value(c.query), c.kw) << c.query;
    }
}

TEST(PercentDecode, DecodesValidEscapesOnceAndKeepsTheRest) {
    EXPECT_EQ(percent_decode("http%3A%2F%2Fh%2Fw%3Fv%3D1%2525"), "http://h/w?v=1%25");
    EXPECT_EQ(percent_decode("%e4%b8%ad"), "\xE4\xB8\xAD");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%2"), "%2");
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

// The one writer of hex digits: bytes in pairs, numbers without leading zeros, escapes in
// capitals; and its reader, which takes either case.
TEST(Hex, WritesAndReadsDigits) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hex_bytes(bytes), "000fa0ff");
    EXPECT_EQ(hex_number(0), "0");
    EXPECT_EQ(hex_number(0x1f), "1f");
    EXPECT_EQ(hex_number(std::numeric_limits<std::uint64_t>::max()), "ffffffffffffffff");
    EXPECT_EQ(percent_encode_if("a b\xff", [](unsigned char c) { return c == ' ' || c >= 0x80; }),
              "a%20b%FF");
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('F'), 15);
    EXPECT_EQ(hex_digit_value('f'), 15);
    EXPECT_EQ(hex_digit_value('g'), -1);
    EXPECT_EQ(hex_digit_value('/'), -1);
}

TEST(NormaliseWatchAddress, GivesTheAddressThatIsResolved) {
    struct Case {
        const char* kw;
        const char* url;
    };
    const Case cases[] = {
        // As it came: the client's escapes stay escapes.
        {"http://h/w?v=1&t=2", "http://h/w?v=1&t=2"},
        {"https://h/w?id=a%26b&x=%E4%B8%AD", "https://h/w?id=a%26b&x=%E4%B8%AD"},
        {"HTTPS://H/W", "https://H/W"},
        {"hTTp://h/", "http://h/"},
        // Encoded as a whole by another client: decoded once.
        {"http%3A%2F%2Fh%2Fw%3Fv%3D1%26t%3D2", "http://h/w?v=1&t=2"},
        {"HTTPS%3a%2f%2fh%2fa%2520b", "https://h/a%20b"},
        // No scheme.
        {"h.example/w?v=1", "http://h.example/w?v=1"},
        {"localhost:8080/w", "http://localhost:8080/w"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"[::1]:80/w", "http://[::1]:80/w"},
        {"//h/w", "http://h/w"},
        // Blanks around it, raw or escaped, are dropped; a blank ends it, as in a share text.
        {"%20%20http://h/w%0D%0A", "http://h/w"},
        {" \thttp://h/w \n", "http://h/w"},
        {"http://h/a b", "http://h/a"},
        // Bytes that a URL cannot carry are escaped byte by byte; GBK bytes stay those bytes.
        {"http://h/\xD6\xD0\"<>", "http://h/%D6%D0%22%3C%3E"},
        {"http://h/\x01\x7F", "http://h/%01%7F"},
    };
    for (const Case& c : cases) {
        const WatchAddress address = normalise_watch_address(c.kw);
        EXPECT_EQ(address.problem, AddressProblem::none) << c.kw;
        EXPECT_EQ(address.url, c.url) << c.kw;
    }
}

// What phone apps and users paste: the first web address in it, wherever it stands, as the
// page (a form: UTF-8 escaped as a whole, '+' for a space), the tool (code page 936, only the
// bytes a URL cannot carry escaped) and scripts send it.
TEST(NormaliseWatchAddress, FindsTheAddressInShareText) {
    struct Case {
        std::string_view kw;
        std::string_view url;
    };
    const Case cases[] = {
        // Raw UTF-8, as curl and scripts send it.
        {"【标题】 https://b23.tv/AbCd 复制此链接，打开哔哩哔哩", "https://b23.tv/AbCd"},
        {"【标题】https://b23.tv/AbCd，复制此链接", "https://b23.tv/AbCd"},
        {"看看这个https://b23.tv/AbCd复制此链接", "https://b23.tv/AbCd"},
        {"（https://v.douyin.com/iJ8x/）", "https://v.douyin.com/iJ8x/"},
        {"“https://x.cn/a?b=1”！", "https://x.cn/a?b=1"},
        {"标题　https://x.cn/a　复制", "https://x.cn/a"},
        {"7.94 复制打开抖音 https://v.douyin.com/iJ8x/ xxx:/ 01/12", "https://v.douyin.com/iJ8x/"},
        {"《标题》http://xhslink.com/a/Bc。", "http://xhslink.com/a/Bc"},
        // A sentence's punctuation after it, and its own brackets.
        {"see https://h/w?x=1. Then", "https://h/w?x=1"},
        {"(https://h/a)", "https://h/a"},
        {"https://h/a_(b),", "https://h/a_(b)"},
        {"HTTPS://B23.TV/x!", "https://B23.TV/x"},
        // The first of several; "http://" with no host after it is none (the tool puts it
        // before what it was given when that does not start with it).
        {"a https://h/1 b https://h/2", "https://h/1"},
        {"http://【标题】 https://b23.tv/AbCd", "https://b23.tv/AbCd"},
        // A browser's form: escaped as a whole.
        {"%E3%80%90%E6%A0%87%E9%A2%98%E3%80%91+https%3A%2F%2Fb23.tv%2FAbCd+%E5%A4%8D%E5%88%B6",
         "https://b23.tv/AbCd"},
        {"https%3A%2F%2Fb23.tv%2FAbCd%EF%BC%8C%E5%A4%8D%E5%88%B6", "https://b23.tv/AbCd"},
        {"https%3A%2F%2Fh%2Fs%3Fq%3D%25E4%25B8%25AD+x", "https://h/s?q=%E4%B8%AD"},
        // The tool: code page 936, its bytes escaped one by one; escaped punctuation in UTF-8
        // or code page 936 ends the address, an escaped letter does not.
        {"http://%A1%BE%B1%EA%CC%E2%A1%BF%20https://b23.tv/AbCd%A3%AC%B8%B4%D6%C6",
         "https://b23.tv/AbCd"},
        {"https://b23.tv/AbCd%A1%A3", "https://b23.tv/AbCd"},
        {"https://b23.tv/AbCd%E3%80%82", "https://b23.tv/AbCd"},
        {"https://h/wiki/%E4%B8%AD%E6%96%87", "https://h/wiki/%E4%B8%AD%E6%96%87"},
        {"https://h/s?kw=%D6%D0%CE%C4", "https://h/s?kw=%D6%D0%CE%C4"},
    };
    for (const Case& c : cases) {
        const WatchAddress address = normalise_watch_address(c.kw);
        EXPECT_EQ(address.problem, AddressProblem::none) << c.kw;
        EXPECT_EQ(address.url, c.url) << c.kw;
    }
}

TEST(NormaliseWatchAddress, TextWithoutAnAddressHasNone) {
    for (const std::string_view kw : {"你好", "%E4%BD%A0%E5%A5%BD", "%C4%E3%BA%C3", "hello world",
                                      "【标题】 复制此链接", "http:// 空", "https://。"}) {
        const WatchAddress address = normalise_watch_address(kw);
        EXPECT_EQ(address.problem, AddressProblem::empty) << kw << " gave " << address.url;
    }
}

TEST(NormaliseWatchAddress, RefusesOtherSchemesAndEmptyValues) {
    struct Case {
        const char* kw;
        AddressProblem problem;
    };
    const Case cases[] = {
        {"file:///etc/passwd", AddressProblem::not_http},
        {"FILE:///etc/passwd", AddressProblem::not_http},
        {"ftp://h/x", AddressProblem::not_http},
        {"javascript:alert(1)", AddressProblem::not_http},
        {"data:text/html,<video>", AddressProblem::not_http},
        {"mailto:a@h", AddressProblem::not_http},
        {"gopher://h:70/", AddressProblem::not_http},
        {"%20file:///etc/passwd", AddressProblem::not_http},
        {"", AddressProblem::empty},
        {"%20%20", AddressProblem::empty},
        {" \r\n", AddressProblem::empty},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalise_watch_address(c.kw).problem, c.problem) << c.kw;
    }
}

}  // namespace
}  // namespace qinglan::service

namespace qinglan::service {
namespace {

TEST(PageKey, MakesAlikeWhatCannotChangeTheAnswer) {
    struct Case {
        std::string_view url, key;
    };
    const Case cases[] = {
        {"http://v.example.com/show/1.html", "http://v.example.com/show/1.html"},
        {"http://V.Example.COM/show/1.html", "http://v.example.com/show/1.html"},
        {"HTTP://v.example.com:80/show/1.html#comments", "http://v.example.com/show/1.html"},
        {"https://v.example.com:443/show/1.html", "https://v.example.com/show/1.html"},
        {"http://v.example.com", "http://v.example.com/"},
        {"http://v.example.com?x=1", "http://v.example.com/?x=1"},
        {"http://[::1]:80/a", "http://[::1]/a"},
        // What can change the answer stays as it is: the path's case, the query, other ports,
        // the user information.
        {"http://v.example.com/Show/1.html?Id=AbC", "http://v.example.com/Show/1.html?Id=AbC"},
        {"https://v.example.com:80/a", "https://v.example.com:80/a"},
        {"http://v.example.com:8080/a", "http://v.example.com:8080/a"},
        {"http://User:Pass@V.example.com/a", "http://User:Pass@v.example.com/a"},
        {"http://v.example.com:080/a", "http://v.example.com/a"},
        {"http://[::1]:8080", "http://[::1]:8080/"},
        {"https://V.example.com.:443?x", "https://v.example.com./?x"},
        // What is no web address is its own key.
        {"http://a@b@V.example.com/", "http://a@b@V.example.com/"},
        {"v.example.com/a#x", "v.example.com/a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(page_key(c.url), c.key) << c.url;
    }
}

}  // namespace
}  // namespace qinglan::service
