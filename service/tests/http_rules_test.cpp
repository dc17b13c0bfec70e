// What the service reads of HTTP beside Beast: byte ranges as a client writes them, hostile ones
// included.
#include "service/http/http_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qinglan::service {
namespace {

TEST(ByteRanges, ARangeIsReadAsOneSpanOfTheFile) {
    using Kind = RangeAsked::Kind;
    struct Case {
        std::optional<std::string_view> header;
        Kind kind;
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };
    const std::vector<Case> cases = {
        {std::nullopt, Kind::whole},
        {"bytes=0-", Kind::span, 0, 999},
        {"bytes=100-199", Kind::span, 100, 199},
        {"bytes=900-5000", Kind::span, 900, 999},  // cut to the file's end
        {"bytes=-100", Kind::span, 900, 999},
        {"bytes=-5000", Kind::span, 0, 999},
        {"bytes=1000-", Kind::unsatisfiable},
        {"bytes=-0", Kind::unsatisfiable},
        {"bytes=0-9,20-29", Kind::whole},  // several ranges: the whole file
        {"bytes=200-100", Kind::whole},    // not a range: ignored
        {"bytes=a-", Kind::whole},
        {"bytes=-", Kind::whole},
        {"items=0-9", Kind::whole},
        {"bytes=18446744073709551616-", Kind::whole},
        {"BYTES=100-199", Kind::span, 100, 199},  // the unit in any case
        // A position that does not parse is no suffix: the header is ignored, never read as
        // the last bytes.
        {"bytes=x-10", Kind::whole},
        {"bytes=99999999999999999999-10", Kind::whole},
        {"bytes=0-99999999999999999999", Kind::whole},
        {"bytes= 0-9", Kind::whole},
        {"bytes=0 -9", Kind::whole},
        {"bytes=0-9 ", Kind::whole},
        {"bytes =0-9", Kind::whole},
        {"bytes=+5-9", Kind::whole},
        {"bytes=0x10-", Kind::whole},
        {"bytes=-x", Kind::whole},
        {"bytes=--5", Kind::whole},
        {"bytes=1-2-3", Kind::whole},
        {"bytes=5", Kind::whole},
        {"bytes=", Kind::whole},
        {"bytes=0-9,", Kind::whole},
    };
    for (const Case& asked : cases) {
        const RangeAsked read = range_asked(asked.header, 1000);
        const std::string what(asked.header.value_or("none"));
        EXPECT_EQ(read.kind, asked.kind) << what;
        if (asked.kind == Kind::span) {
            EXPECT_EQ(read.span.first, asked.first) << what;
            EXPECT_EQ(read.span.last, asked.last) << what;
        }
    }
}

}  // namespace
}  // namespace qinglan::service
