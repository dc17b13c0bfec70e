// The web page's pure parts: site text made safe for its HTML, what a picture's first bytes say
// it is, and the QR code's SVG.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "service/web/html_text.h"
#include "service/web/image_relay.h"
#include "service/web/qr_svg.h"

namespace qinglan::service {
namespace {

TEST(HtmlText, EscapesMarkupAndDropsWhatTurnsOrHidesText) {
    struct Case {
        std::string_view text, safe;
    };
    const Case cases[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"\"><img src=x onerror=alert(2)>", "&quot;&gt;&lt;img src=x onerror=alert(2)&gt;"},
        {"a & b's", "a &amp; b&#39;s"},
        {"标题 \xF0\x9F\x98\x80", "标题 \xF0\x9F\x98\x80"},
        // Right-to-left override, embeddings and isolates: dropped.
        {"\xE2\x80\xAEgnp.exe", "gnp.exe"},
        {"a\xE2\x80\xAA"
         "b\xE2\x81\xA6"
         "c\xE2\x81\xA9",
         "abc"},
        // Control characters but tab and line feed, and C1 controls: dropped.
        {std::string_view("a\0b\x1B\r\tc\n", 8), "ab\tc\n"},
        {"a\xC2\x85z", "az"},
        // Invalid UTF-8 (code page 936, a cut character, an overlong form, a surrogate).
        {"\xD6\xD0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"ab\xE4\xB8", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(html_text(c.text), c.safe) << c.text;
    }
}

TEST(ImageTypeOf, KnowsTheFourPicturesByTheirFirstBytesAndNothingElse) {
    struct Case {
        std::string_view first;
        std::optional<std::string> type;
    };
    const Case cases[] = {
        {"\xFF\xD8\xFF\xE0rest", "image/jpeg"},
        {"\x89PNG\r\n\x1A\nrest", "image/png"},
        {"GIF89a...", "image/gif"},
        {"GIF87a...", "image/gif"},
        {std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {std::string_view("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
        {"<!DOCTYPE html><html>", std::nullopt},
        {"<svg onload=alert(1)>", std::nullopt},
        {std::string_view("\0\0\0\x20"
                          "ftypisom",
                          12),
         std::nullopt},
        {"\xFF\xD8", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(image_type_of(c.first), c.type) << c.first;
    }
}

TEST(QrSvg, IsOneInlineSvgElementWithItsQuietZoneAndNoOtherHost) {
    const std::string svg =
        qr_svg("http://127.0.0.1:8680/?kw=https%3A%2F%2Fb23.tv%2FAbCd", "二维码 <b>");
    ASSERT_TRUE(svg.starts_with("<svg class=\"qr\" viewBox=\"0 0 "));
    EXPECT_TRUE(svg.ends_with("</svg>"));
    EXPECT_NE(svg.find("<title>二维码 &lt;b&gt;</title>"), std::string::npos);
    EXPECT_EQ(svg.find("//"), std::string::npos);  // no namespace, no host
    // A QR code's side is 17 + 4 x its version modules, with four of white on each side.
    const int side =
        std::stoi(svg.substr(std::string_view("<svg class=\"qr\" viewBox=\"0 0 ").size()));
    EXPECT_EQ((side - 8 - 17) % 4, 0) << side;
    EXPECT_GE(side, 8 + 21);
    // The finder pattern's top row: seven dark modules from the quiet zone on.
    EXPECT_NE(svg.find("M4 4.5h7"), std::string::npos);
}

}  // namespace
}  // namespace qinglan::service
