// Relay tickets (sealed, opened, refused when altered, forged or expired) and the rows that a
// resolved page becomes: which formats are listed as the site's, which are relayed and how, and
// in what order.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "service/relay/relay_ticket.h"
#include "service/relay/row_plan.h"
#include "service/resolve/direct_file.h"

namespace qinglan::service {
namespace {

using nlohmann::json;

RelayTicket sample_ticket() {
    RelayTicket ticket;
    ticket.kind = RelayKind::merge;
    ticket.page = "https://watch.example/v/1";
    ticket.format = "137+140";
    ticket.title = "标题 \"quoted\"";
    ticket.video_id = "BV1xx411c7mD";
    ticket.ext = "mp4";
    ticket.expires = 2'000'000'000;
    ticket.inputs = {{"https://cdn.example/v.mp4", {{"Referer", "https://watch.example/"}}, ""},
                     {"https://cdn.example/manifest.mpd", {}, "audio-1"}};
    return ticket;
}

TEST(RelayTicket, OpensWhatWasSealedWithTheSameKey) {
    const RelayKey key = RelayKey::generate();
    const std::string sealed = seal_ticket(sample_ticket(), "1080p-mp4", key);
    // Fits into an address as it is.
    EXPECT_EQ(sealed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789-_."),
              std::string::npos);
    const auto opened = open_ticket(sealed, "1080p-mp4", key, 1'900'000'000);
    ASSERT_TRUE(std::holds_alternative<RelayTicket>(opened));
    const RelayTicket& ticket = std::get<RelayTicket>(opened);
    EXPECT_EQ(ticket.kind, RelayKind::merge);
    EXPECT_EQ(ticket.page, "https://watch.example/v/1");
    EXPECT_EQ(ticket.format, "137+140");
    EXPECT_EQ(ticket.title, "标题 \"quoted\"");
    EXPECT_EQ(ticket.video_id, "BV1xx411c7mD");
    ASSERT_EQ(ticket.inputs.size(), 2u);
    EXPECT_EQ(ticket.inputs[0].headers.at("Referer"), "https://watch.example/");
    EXPECT_EQ(ticket.inputs[1].stream, "audio-1");
}

TEST(RelayTicket, RefusesAlteredForgedExpiredAndMalformedTickets) {
    const RelayKey key = RelayKey::generate();
    const std::string sealed = seal_ticket(sample_ticket(), "1080p-mp4", key);
    const std::size_t dot = sealed.find('.');
    std::string altered_payload = sealed;
    altered_payload[dot / 2] = altered_payload[dot / 2] == 'A' ? 'B' : 'A';
    std::string altered_signature = sealed;
    altered_signature.back() = altered_signature.back() == 'A' ? 'B' : 'A';
    // A ticket that names another site, sealed with another key.
    RelayTicket other = sample_ticket();
    other.inputs[0].url = "http://169.254.169.254/latest/meta-data/";
    const std::string forged = seal_ticket(other, "1080p-mp4", RelayKey::generate());
    // The same payload with the signature of another: a swap does not pass either.
    const std::string swapped = forged.substr(0, forged.find('.')) + sealed.substr(dot);

    struct Case {
        const char* what;
        std::string sealed;
        std::string label = "1080p-mp4";
        std::int64_t now = 0;
        TicketProblem problem = TicketProblem::forged;
    };
    const Case cases[] = {
        {"payload altered", altered_payload},
        {"signature altered", altered_signature},
        {"another key", forged},
        {"payload swapped", swapped},
        // The label is outside the ticket but signed with it.
        {"label altered", sealed, "audio-m4a"},
        {"label lengthened", sealed, "1080p-mp4x"},
        {"label emptied", sealed, ""},
        {"label moved into the ticket", "1080p-mp4/" + sealed, ""},
        {"expired", sealed, "1080p-mp4", 2'000'000'000, TicketProblem::expired},
        {"no signature", sealed.substr(0, dot), "1080p-mp4", 0, TicketProblem::malformed},
        {"empty", "", "1080p-mp4", 0, TicketProblem::malformed},
        {"padding", sealed + "="},
    };
    for (const Case& c : cases) {
        const auto opened = open_ticket(c.sealed, c.label, key, c.now);
        ASSERT_TRUE(std::holds_alternative<TicketProblem>(opened)) << c.what;
        EXPECT_EQ(std::get<TicketProblem>(opened), c.problem) << c.what;
    }
    // A signed payload that is no ticket is malformed, not trusted.
    const std::string payload = base64url_encode(R"({"k":"proxy"})");
    EXPECT_EQ(std::get<TicketProblem>(open_ticket(
                  payload + "." + base64url_encode(key.sign("x/" + payload)), "x", key, 0)),
              TicketProblem::malformed);
}

TEST(RelayTicket, Base64UrlRoundTripsEveryByte) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes += static_cast<char>(i);
        EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes) << i;
    }
    EXPECT_FALSE(base64url_decode("a").has_value());
    EXPECT_FALSE(base64url_decode("ab+/").has_value());
    // One byte, 0x00, is "AA"; "AB" differs only in bits that carry nothing and is refused.
    EXPECT_EQ(base64url_decode("AA"), std::string(1, '\0'));
    EXPECT_FALSE(base64url_decode("AB").has_value());
}

// A format as the resolver describes it.
MediaAddress format(std::string id, std::string protocol, std::string vcodec, std::string acodec,
                    std::optional<bool> browser_ok = std::nullopt, int height = 0) {
    MediaAddress f;
    f.format_id = id;
    f.url = "https://cdn.example/" + id + (protocol.starts_with("m3u8") ? ".m3u8" : ".mp4");
    f.protocol = std::move(protocol);
    f.vcodec = std::move(vcodec);
    f.acodec = std::move(acodec);
    f.ext = f.vcodec == "none" ? "m4a" : "mp4";
    f.browser_ok = browser_ok;
    if (height > 0) {
        f.height = height;
    }
    f.http_headers = {{"Referer", "https://watch.example/"}};
    return f;
}

struct PlannedRow {
    std::string label;
    std::string how;  // "direct", or the relay kind and its format
};

std::vector<PlannedRow> planned(std::vector<MediaAddress> formats, const RelayKey& key) {
    Resolution resolution;
    resolution.outcome = Outcome::ok;
    resolution.title = "clip";
    resolution.addresses = std::move(formats);
    plan_rows(resolution, {"https://watch.example/v/1", &key, 2'000'000'000});
    std::vector<PlannedRow> rows;
    for (const MediaAddress& row : resolution.addresses) {
        EXPECT_TRUE(row.http_headers.empty()) << row.label;
        if (row.relay_path.empty()) {
            rows.push_back({row.label, "direct"});
            continue;
        }
        EXPECT_TRUE(row.relay_path.starts_with("/v/" + row.label + "/")) << row.relay_path;
        const auto ticket =
            open_ticket(row.relay_path.substr(row.relay_path.rfind('/') + 1), row.label, key, 0);
        const RelayTicket& opened = std::get<RelayTicket>(ticket);
        rows.push_back(
            {row.label, std::string(relay_kind_name(opened.kind)) + " " + opened.format});
    }
    return rows;
}

struct DirectFileCase {
    std::string protocol;
    std::string url;
    bool fragments = false;
    bool direct = false;
};

// The table that the resolver worker's own test reads too.
std::vector<DirectFileCase> direct_file_cases() {
    std::ifstream table(QINGLAN_DIRECT_FILE_CASES);
    std::vector<DirectFileCase> cases;
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line.substr(0, line.find('#')));
        DirectFileCase c;
        std::string fragments;
        std::string verdict;
        if (fields >> c.protocol >> c.url >> fragments >> verdict) {
            EXPECT_TRUE(fragments == "yes" || fragments == "no") << line;
            EXPECT_TRUE(verdict == "direct" || verdict == "other") << line;
            c.protocol = c.protocol == "-" ? "" : c.protocol;
            c.fragments = fragments == "yes";
            c.direct = verdict == "direct";
            cases.push_back(c);
        }
    }
    return cases;
}

// A direct file that a browser got is the site's own row; anything else never is, whatever the
// worker said of it.
TEST(RowPlan, ListsTheSitesAddressOnlyForADirectFileByTheWorkersRule) {
    const RelayKey key = RelayKey::generate();
    const std::vector<DirectFileCase> cases = direct_file_cases();
    ASSERT_GE(cases.size(), 20u) << "the table of cases was not read";
    for (const DirectFileCase& c : cases) {
        EXPECT_EQ(is_direct_file(c.protocol, c.url, c.fragments), c.direct) << c.url;
        EXPECT_EQ(qinglan_is_direct_file(c.protocol.c_str(), c.url.c_str(), c.fragments) == 1,
                  c.direct)
            << c.url;
        MediaAddress f = format("f", c.protocol, "avc1", "mp4a", true);
        f.url = c.url;
        f.fragments = c.fragments;
        const std::vector<PlannedRow> rows = planned({f}, key);
        const bool listed_as_the_sites = rows.size() == 1 && rows[0].how == "direct";
        EXPECT_EQ(listed_as_the_sites, c.direct) << c.protocol << " " << c.url;
    }
}

TEST(RowPlan, ListsWhatABrowserGetsAsItIsAndRelaysTheRestBestFirst) {
    const RelayKey key = RelayKey::generate();
    struct Case {
        const char* page;
        std::vector<MediaAddress> formats;
        std::vector<std::string> best;
        std::vector<std::pair<std::string, std::string>> rows;
    };
    const std::vector<Case> cases = {
        {"progressive files, one needs the site's Referer",
         {format("hd", "https", "avc1", "mp4a", false, 720),
          format("sd", "https", "avc1", "mp4a", true, 360)},
         {"hd"},
         {{"720p-mp4", "proxy hd"}, {"360p-mp4", "direct"}}},
        {"codecs unknown, checked by a browser",
         {format("only", "http", "", "", true, 480)},
         {},
         {{"480p-mp4", "direct"}}},
        {"not checked: relayed, never listed as it is",
         {format("only", "http", "", "", std::nullopt, 480)},
         {},
         {{"480p-mp4", "proxy only"}}},
        {"HLS with codecs unknown",
         {format("hls", "m3u8_native", "", "")},
         {},
         {{"video-mp4", "remux hls"}}},
        {"separate video and sound: each picture with the best sound, sound last",
         {format("v1080", "https", "avc1", "none", true, 1080),
          format("v480", "https", "avc1", "none", true, 480),
          format("a-low", "https", "none", "mp4a", true),
          format("a-high", "https", "none", "mp4a", true)},
         {"v1080", "a-high"},
         {{"1080p-mp4", "merge v1080+a-high"},
          {"480p-mp4", "merge v480+a-high"},
          {"audio-m4a", "direct"},  // a-high, the extractor's pick
          {"audio-m4a", "direct"}}},
        {"the extractor's pick comes first",
         {format("v720", "https", "avc1", "mp4a", true, 720),
          format("v1080", "https", "avc1", "mp4a", true, 1080)},
         {"v1080"},
         {{"1080p-mp4", "direct"}, {"720p-mp4", "direct"}}},
        {"HLS variants without codecs beside a sound rendition",
         {format("hls-480", "m3u8_native", "", "", std::nullopt, 480),
          format("hls-audio", "m3u8_native", "none", "mp4a")},
         {},
         {{"480p-mp4", "merge hls-480+hls-audio"}, {"audio-mp4", "remux hls-audio"}}},
        {"what no browser can fetch and no relay can make is left out",
         {format("rtmp", "rtmp", "avc1", "mp4a", std::nullopt, 720)},
         {},
         {}},
    };
    for (const Case& c : cases) {
        std::vector<MediaAddress> formats = c.formats;
        for (MediaAddress& f : formats) {
            const auto rank = std::find(c.best.begin(), c.best.end(), f.format_id);
            f.best_rank = rank == c.best.end() ? -1 : static_cast<int>(rank - c.best.begin());
        }
        std::vector<std::pair<std::string, std::string>> rows;
        for (const PlannedRow& row : planned(formats, key)) {
            rows.emplace_back(row.label, row.how);
        }
        EXPECT_EQ(rows, c.rows) << c.page;
    }
}

TEST(RowPlan, DashRepresentationsAreRelayedFromTheirManifestByStream) {
    const RelayKey key = RelayKey::generate();
    MediaAddress video = format("0", "http_dash_segments", "avc1", "none", std::nullopt, 240);
    MediaAddress sound = format("1", "http_dash_segments", "none", "mp4a");
    for (MediaAddress* f : {&video, &sound}) {
        f->url = f->manifest_url = "https://cdn.example/manifest.mpd";
        f->fragments = true;
    }
    Resolution resolution;
    resolution.outcome = Outcome::ok;
    resolution.addresses = {video, sound};
    plan_rows(resolution, {"https://watch.example/v/1", &key, 2'000'000'000});
    ASSERT_EQ(resolution.addresses.size(), 2u);
    const std::string& path = resolution.addresses[0].relay_path;
    const auto opened =
        open_ticket(path.substr(path.rfind('/') + 1), resolution.addresses[0].label, key, 0);
    const RelayTicket& ticket = std::get<RelayTicket>(opened);
    EXPECT_EQ(ticket.kind, RelayKind::merge);
    ASSERT_EQ(ticket.inputs.size(), 2u);
    EXPECT_EQ(ticket.inputs[0].url, "https://cdn.example/manifest.mpd");
    EXPECT_EQ(ticket.inputs[0].stream, "0");
    EXPECT_EQ(ticket.inputs[1].stream, "1");
    EXPECT_EQ(ticket.inputs[0].headers.at("Referer"), "https://watch.example/");
    // The same format is found again in a fresh resolve, for a relay whose addresses expired.
    const std::optional<RelayTicket> again = same_format_again(resolution, ticket, key);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->format, "0+1");
}

}  // namespace
}  // namespace qinglan::service
