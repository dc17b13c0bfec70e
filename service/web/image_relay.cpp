/*
 * Seals picture addresses into signed relay paths and serves them. image_relay_path puts a
 * picture's address into a ticket under kImageLabel. ImageRelay::take opens that ticket, counts
 * fetches in flight against kMostImageFetches and hands each fetch to its pool. fetch_picture then
 * downloads through SiteTransfer with limits on size, time and redirects. A picture is passed on
 * only when both the site's Content-Type and image_type_of's reading of its bytes name an image;
 * every failure becomes a short plain-text answer built by plain.
 */
#include "service/web/image_relay.h"

#include <curl/curl.h>

#include "service/ascii.h"
#include "service/relay/site_transfer.h"

namespace qinglan::service {
namespace {

// What the ticket of an image relay names as its format, and the label it is signed with.
constexpr std::string_view kImageLabel = "img";
constexpr long kMostRedirects = 3;

// The picture, of at most kMostImageBytes.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& body = *static_cast<std::string*>(user);
    // Returning 0, fewer bytes than offered, makes curl stop with CURLE_WRITE_ERROR. Because the
    // check comes before the append, `body` never passes kMostImageBytes: with 100 bytes of room
    // left, a 16384-byte chunk ends the fetch.
    if (body.size() + size * count > kMostImageBytes) {
        return 0;
    }
    body.append(data, size * count);
    return size * count;
}

Answer plain(int status, std::string outcome) {
    Answer answer;
    answer.status = status;
    answer.content_type = "text/plain";
    // The body is only the status and a line feed, such as "502\n"; the reason travels in
    // `outcome`.
    answer.body = std::to_string(status) + "\n";
    answer.outcome = std::move(outcome);
    return answer;
}

bool declared_as_image(std::string_view type) {
    // Parameters and padding are cut before comparing, so " image/PNG; q=1" matches. A value with
    // no ';' is kept whole, because substr with npos takes everything.
    type = type.substr(0, type.find(';'));
    type = trim_spaces_and_tabs(type);
    for (const std::string_view image : {"image/jpeg", "image/png", "image/webp", "image/gif"}) {
        if (equals_ignoring_case(type, image)) {
            return true;
        }
    }
    return false;
}

Answer fetch_picture(const std::string& picture, const SiteConnector& connector) {
    SiteTransfer site(connector, picture);
    CURL* curl = site.handle();
    // Without a handle no request is made.
    if (curl == nullptr) {
        return plain(502, "image-failed");
    }
    std::string body;
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMostRedirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kImageConnectMs));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kImageTime).count()));
    // CURLE_FILESIZE_EXCEEDED catches a declared length over the limit before the body arrives;
    // on_body catches a body that grows past it.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMostImageBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode result = site.perform();
    long status = 0;
    // `status` stays 0 when no response arrived, which fails the 200 check below.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // on_body refuses only what goes past the picture's limit.
    if (result == CURLE_WRITE_ERROR || result == CURLE_FILESIZE_EXCEEDED) {
        // This is tested before the general failure so that an oversized picture gets its own
        // outcome.
        return plain(502, "image-too-large");
    }
    if (result != CURLE_OK || status != 200) {
        return plain(502, site.refused_target() ? "image-refused" : "image-failed");
    }
    const http::fields& fields = site.head().fields();
    const auto declared = fields.find(http::field::content_type);
    const std::optional<std::string> type = image_type_of(body);
    // The declared type and the type read from the bytes need not agree. The answer takes its
    // Content-Type from the bytes.
    if (!type || declared == fields.end() ||
        !declared_as_image(std::string_view(declared->value().data(), declared->value().size()))) {
        return plain(502, "image-not-an-image");
    }
    Answer answer;
    answer.content_type = *type;
    answer.body = std::move(body);
    answer.outcome = "image";
    // The picture goes out under a policy that loads nothing and sandboxes it, and it may be kept
    // only in the visitor's own cache, for an hour.
    answer.headers.emplace_back("Content-Security-Policy", "default-src 'none'; sandbox");
    answer.headers.emplace_back("Cache-Control", "private, max-age=3600");
    return answer;
}

}  // namespace

std::string image_relay_path(std::string_view picture, const RelayKey& key, std::int64_t expires) {
    // An empty or too long address gives an empty string instead of a path.
    if (picture.empty() || picture.size() > kMostPictureAddressBytes) {
        return {};
    }
    // kImageLabel is both the ticket's format and its signing label, and take checks both.
    const RelayTicket ticket{std::string(picture), 0, std::string(kImageLabel), expires};
    return "/i/" + seal_ticket(ticket, kImageLabel, key);
}

std::optional<std::string> image_type_of(std::string_view first) {
    if (first.starts_with("\xFF\xD8\xFF")) {
        return "image/jpeg";
    }
    if (first.starts_with("\x89PNG\r\n\x1A\n")) {
        return "image/png";
    }
    if (first.starts_with("GIF87a") || first.starts_with("GIF89a")) {
        return "image/gif";
    }
    // WebP needs 12 bytes, with the tag at 0 and the form type at 8. The other checks simply fail
    // on input that is too short.
    if (first.size() >= 12 && first.starts_with("RIFF") && first.substr(8, 4) == "WEBP") {
        return "image/webp";
    }
    return std::nullopt;
}

void ImageRelay::take(std::string_view path, const std::function<void(Answer)>& reply) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // std::min keeps substr in range for a path shorter than three bytes. The "/i/" prefix itself
    // is checked after opening, together with the ticket.
    const std::string_view sealed = path.substr(std::min<std::size_t>(3, path.size()));
    auto opened = open_ticket(sealed, kImageLabel, key_, now);
    const auto* ticket = std::get_if<RelayTicket>(&opened);
    if (!path.starts_with("/i/") || ticket == nullptr || ticket->format != kImageLabel) {
        // The answer is 410 whenever open_ticket reports expiry, even if the prefix or format is
        // also wrong; every other refusal is 404.
        const bool expired = std::holds_alternative<TicketProblem>(opened) &&
                             std::get<TicketProblem>(opened) == TicketProblem::expired;
        reply(plain(expired ? 410 : 404, expired ? "image-expired" : "image-unknown"));
        return;
    }
    // fetch_add returns the count before this request. With eight fetches running, the ninth sees
    // 8, takes its increment back and is answered 503.
    if (fetching_.fetch_add(1) >= kMostImageFetches) {
        fetching_.fetch_sub(1);
        Answer busy = plain(503, "images-busy");
        busy.retry_after = std::chrono::seconds(1);
        reply(std::move(busy));
        return;
    }
    // The page address and `reply` are copied into the task, because `path`, `ticket` and the
    // caller's reply may be gone by the time it runs.
    const bool queued = fetches_.submit([this, picture = ticket->page, reply] {
        Answer answer;
        try {
            answer = fetch_picture(picture, connector_);
        } catch (const std::exception&) {
            answer = plain(502, "image-failed");
        }
        // The count is already lowered when reply runs.
        fetching_.fetch_sub(1);
        reply(std::move(answer));
    });
    // A refused submit gives back the count taken above and answers as if the limit had been
    // reached.
    if (!queued) {
        fetching_.fetch_sub(1);
        Answer busy = plain(503, "images-busy");
        busy.retry_after = std::chrono::seconds(1);
        reply(std::move(busy));
    }
}

}  // namespace qinglan::service
