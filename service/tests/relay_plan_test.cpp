// Relay tickets (sealed, opened, refused when altered, forged or expired) and the rows that a
// resolved page becomes: which formats are listed as the site's, which are relayed and how, and
// in what order.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "service/relay/relay_ticket.h"
#include "service/relay/row_plan.h"
#include "service/resolve/direct_file.h"
#include "service/shared/page_cache.h"

namespace qinglan::service {
namespace {

using nlohmann::json;

RelayTicket sample_ticket() {
    return {"https://watch.example/v/标题?p=1", 3, "137+140", 2'000'000'000};
}

TEST(RelayTicket, OpensWhatWasSealedWithTheSameKey) {
    const RelayKey key = RelayKey::generate();
    const std::string sealed = seal_ticket(sample_ticket(), "p03-1080p-mp4", key);
    // Fits into an address as it is.
    EXPECT_EQ(sealed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789-_"),
              std::string::npos);
    const auto opened = open_ticket(sealed, "p03-1080p-mp4", key, 1'900'000'000);
    ASSERT_TRUE(std::holds_alternative<RelayTicket>(opened));
    const RelayTicket& ticket = std::get<RelayTicket>(opened);
    EXPECT_EQ(ticket.page, "https://watch.example/v/标题?p=1");
    EXPECT_EQ(ticket.part, 3);
    EXPECT_EQ(ticket.format, "137+140");
    EXPECT_EQ(ticket.expires, 2'000'000'000);
    // A format named by bytes that are not text (a digest) comes back as it went.
    RelayTicket digest = sample_ticket();
    digest.format = std::string("#\0\xff/.", 5);
    const auto reopened = open_ticket(seal_ticket(digest, "x", key), "x", key, 0);
    EXPECT_EQ(std::get<RelayTicket>(reopened).format, digest.format);
}

TEST(RelayTicket, RefusesAlteredForgedExpiredAndMalformedTickets) {
    const RelayKey key = RelayKey::generate();
    const std::string sealed = seal_ticket(sample_ticket(), "1080p-mp4", key);
    const auto flipped = [](std::string text, std::size_t at) {
        text[at] = text[at] == 'A' ? 'B' : 'A';
        return text;
    };
    // A ticket for another page, sealed with another key.
    RelayTicket other = sample_ticket();
    other.page = "http://169.254.169.254/latest/meta-data/";
    const std::string forged = seal_ticket(other, "1080p-mp4", RelayKey::generate());
    // The bytes of one ticket with the signature of another: a swap does not pass either.
    const std::size_t signature_chars = 22;  // 16 bytes, and the bits of the last page byte
    const std::string swapped = forged.substr(0, forged.size() - signature_chars) +
                                sealed.substr(sealed.size() - signature_chars);

    struct Case {
        const char* what;
        std::string sealed;
        std::string label = "1080p-mp4";
        std::int64_t now = 0;
        TicketProblem problem = TicketProblem::forged;
    };
    const Case cases[] = {
        {"expiry altered", flipped(sealed, 2)},
        {"page altered", flipped(sealed, sealed.size() / 2)},
        {"signature altered", flipped(sealed, sealed.size() - 2)},
        {"another key", forged},
        {"bytes swapped", swapped},
        // The label is outside the ticket but signed with it.
        {"label altered", sealed, "audio-m4a"},
        {"label lengthened", sealed, "1080p-mp4x"},
        {"label emptied", sealed, ""},
        {"label moved into the ticket", "1080p-mp4/" + sealed, "", 0, TicketProblem::malformed},
        {"expired", sealed, "1080p-mp4", 2'000'000'000, TicketProblem::expired},
        {"too short for a signature", sealed.substr(0, 20), "1080p-mp4", 0,
         TicketProblem::malformed},
        {"empty", "", "1080p-mp4", 0, TicketProblem::malformed},
        {"padding", sealed + "=", "1080p-mp4", 0, TicketProblem::malformed},
    };
    for (const Case& c : cases) {
        const auto opened = open_ticket(c.sealed, c.label, key, c.now);
        ASSERT_TRUE(std::holds_alternative<TicketProblem>(opened)) << c.what;
        EXPECT_EQ(std::get<TicketProblem>(opened), c.problem) << c.what;
    }
    // Signed bytes that are no ticket (another version; a page longer than the bytes) are
    // malformed, not trusted.
    for (const std::string& bytes :
         {std::string("\x02\0\0\0\x01\0\0\0\0", 9), std::string("\x01\x7f\0\0\0\0\0\0\x09"
                                                                "abc",
                                                                12)}) {
        const std::string signature = key.sign("x/" + bytes).substr(0, 16);
        EXPECT_EQ(
            std::get<TicketProblem>(open_ticket(base64url_encode(bytes + signature), "x", key, 0)),
            TicketProblem::malformed);
    }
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
        EXPECT_EQ(opened.page, "https://watch.example/v/1");
        EXPECT_TRUE(row.relay.has_value()) << row.label;
        rows.push_back(
            {row.label, std::string(relay_kind_name(row.relay->kind)) + " " + opened.format});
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

// The one list of playlist and manifest extensions, as the fetcher reads it from a request's path
// and the resolver from an address: before the query, in any case, the last segment's only.
TEST(RowPlan, KnowsAPlaylistOrManifestByItsExtensionOnce) {
    const std::pair<const char*, bool> cases[] = {
        {"/live/index.m3u8", true},
        {"/a/b.M3U8?token=1.mp4", true},
        {"/radio.m3u", true},
        {"/hds/manifest.f4m", true},
        {"/dash/stream.mpd#t=1", true},
        {"/smooth/video.ism", true},
        {"https://cdn.example/v.mpd?x", true},
        {"/video.mp4", false},
        {"/video.mp4?list=a.m3u8", false},
        {"/a.m3u8/segment.ts", false},
        {"/m3u8", false},
        {"", false},
    };
    for (const auto& [path, listed] : cases) {
        EXPECT_EQ(has_list_extension(path), listed) << path;
    }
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
    ASSERT_TRUE(resolution.addresses[0].relay.has_value());
    const RelaySource& source = *resolution.addresses[0].relay;
    EXPECT_EQ(source.kind, RelayKind::merge);
    ASSERT_EQ(source.inputs.size(), 2u);
    EXPECT_EQ(source.inputs[0].url, "https://cdn.example/manifest.mpd");
    EXPECT_EQ(source.inputs[0].stream, "0");
    EXPECT_EQ(source.inputs[1].stream, "1");
    EXPECT_EQ(source.inputs[0].headers.at("Referer"), "https://watch.example/");
    // The ticket names the format alone; the relay finds it again in the page's resolution.
    EXPECT_EQ(ticket.format, "0+1");
    const std::optional<RelaySource> again = relay_source_of(resolution, ticket);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->inputs[1].stream, "1");
    // As the instances share the page through Redis: another instance finds the same inputs.
    const std::optional<Resolution> shared = kept_answer_from_text(kept_answer_text(resolution));
    ASSERT_TRUE(shared.has_value());
    const std::optional<RelaySource> there = relay_source_of(*shared, ticket);
    ASSERT_TRUE(there.has_value());
    EXPECT_EQ(there->kind, RelayKind::merge);
    ASSERT_EQ(there->inputs.size(), 2u);
    EXPECT_EQ(there->inputs[0].url, "https://cdn.example/manifest.mpd");
    EXPECT_EQ(there->inputs[0].headers, source.inputs[0].headers);
    EXPECT_EQ(there->inputs[1].stream, "1");
    EXPECT_EQ(there->ext, "mp4");
}

// A new resolve may number a DASH format otherwise: the ticket names its Representation too,
// so that it finds that stream or nothing, never another; a long reference is a digest.
TEST(RowPlan, TicketsFindTheirFormatAgainByIdAndRepresentationOrNothing) {
    const RelayKey key = RelayKey::generate();
    const auto planned_dash = [&key](std::string video_id, std::string video_representation,
                                     std::string audio_id) {
        MediaAddress video = format(video_id, "http_dash_segments", "avc1", "none", {}, 240);
        MediaAddress sound = format(audio_id, "http_dash_segments", "none", "mp4a");
        video.representation = std::move(video_representation);
        sound.representation = "a";
        for (MediaAddress* f : {&video, &sound}) {
            f->url = f->manifest_url = "https://cdn.example/manifest.mpd";
            f->fragments = true;
        }
        Resolution resolution;
        resolution.outcome = Outcome::ok;
        resolution.title = "clip";
        resolution.addresses = {video, sound};
        plan_rows(resolution, {"https://watch.example/v/1", &key, 2'000'000'000});
        return resolution;
    };
    const Resolution first = planned_dash("dash-0", "v0", "dash-1");
    const RelayTicket ticket{"https://watch.example/v/1", 0, format_reference(first.addresses[0]),
                             2'000'000'000};
    EXPECT_EQ(ticket.format, "dash-0+dash-1|v0+a");
    EXPECT_EQ(relay_source_of(first, ticket)->title, "clip");
    // The same id for another Representation is not the format; another part is not either.
    EXPECT_FALSE(relay_source_of(planned_dash("dash-0", "v9", "dash-1"), ticket).has_value());
    RelayTicket other_part = ticket;
    other_part.part = 2;
    EXPECT_FALSE(relay_source_of(first, other_part).has_value());
    // Ids longer than a ticket should carry: a digest, the same for the same format only.
    const std::string long_id(60, 'v');
    const Resolution long_named = planned_dash(long_id, "v0", "dash-1");
    const std::string reference = format_reference(long_named.addresses[0]);
    EXPECT_EQ(reference.size(), 17u);
    EXPECT_EQ(reference, format_reference(planned_dash(long_id, "v0", "dash-1").addresses[0]));
    EXPECT_NE(reference, format_reference(planned_dash(long_id, "v1", "dash-1").addresses[0]));
    // A format that a browser now gets as it is: still relayed, from the site's address.
    Resolution direct;
    direct.outcome = Outcome::ok;
    direct.addresses = {format("22", "https", "avc1", "mp4a", true, 720)};
    plan_rows(direct, {"https://watch.example/v/1", &key, 2'000'000'000});
    const std::optional<RelaySource> proxied =
        relay_source_of(direct, {"https://watch.example/v/1", 0, "22", 2'000'000'000});
    ASSERT_TRUE(proxied.has_value());
    EXPECT_EQ(proxied->kind, RelayKind::proxy);
    EXPECT_EQ(proxied->inputs.at(0).url, "https://cdn.example/22.mp4");
}

// A page with parts lists one row per part, its best with sound, labelled by the part first; a
// part that is a page of its own is a relay of its best, found when its page is resolved.
TEST(RowPlan, APageWithPartsListsEachPartsBestNamedByThePart) {
    const RelayKey key = RelayKey::generate();
    Resolution resolution;
    resolution.outcome = Outcome::ok;
    resolution.title = "标题";
    MediaAddress high = format("hd", "https", "avc1", "mp4a", false, 720);
    MediaAddress low = format("sd", "https", "avc1", "mp4a", false, 360);
    for (MediaAddress* f : {&high, &low}) {
        f->part = 1;
        f->part_title = "第1集";
    }
    high.best_rank = 0;
    MediaAddress page;
    page.url = "https://watch.example/v/1?p=2";
    page.part = 2;
    page.part_title = "第2集";
    page.part_page = true;
    page.ext = "mp4";
    resolution.addresses = {low, high, page};
    plan_rows(resolution, {"https://watch.example/v/1", &key, 2'000'000'000});
    ASSERT_EQ(resolution.addresses.size(), 2u);
    const MediaAddress& first = resolution.addresses[0];
    const MediaAddress& second = resolution.addresses[1];
    EXPECT_EQ(first.label, "p01-720p-mp4");
    EXPECT_EQ(second.label, "p02-best-mp4");
    const auto ticket_of = [&key](const MediaAddress& row) {
        return std::get<RelayTicket>(
            open_ticket(row.relay_path.substr(row.relay_path.rfind('/') + 1), row.label, key, 0));
    };
    const RelayTicket first_ticket = ticket_of(first);
    EXPECT_EQ(first_ticket.part, 1);
    EXPECT_EQ(relay_source_of(resolution, first_ticket)->title, "标题 - P01 第1集");
    const RelayTicket second_ticket = ticket_of(second);
    EXPECT_EQ(second_ticket.part, 2);
    EXPECT_EQ(second_ticket.format, kBestOfPart);
    EXPECT_EQ(row_of(resolution, second_ticket), &second);
    EXPECT_FALSE(relay_source_of(resolution, second_ticket).has_value());  // its page first
    EXPECT_EQ(part_file_title(resolution.title, second), "标题 - P02 第2集");
    EXPECT_EQ(part_file_title("标题", MediaAddress{}), "标题");
}

}  // namespace
}  // namespace qinglan::service
