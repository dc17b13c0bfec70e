/*
 * Builds the service's HTML pages on the server and serves its embedded files. web_result_page
 * parses the JSON that /parse.json gave for the same query. It renders the address that was read,
 * then either a notice or the video with its rows, inside the shared head, form and footer.
 * page_answer gives every page the same content type and Content-Security-Policy. The address that
 * read_address_of normalises from kw drives the QR code of the result page, the "address" field
 * that with_read_address adds, and the {"qr"} answer. Texts from the JSON or the query pass
 * through html_text before they enter the markup.
 */
#include "service/web/web_page.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "lookup/percent_encoding.h"
#include "service/ascii.h"
#include "service/resolve/watch_address.h"
#include "service/web/html_text.h"
#include "service/web/qr_svg.h"
#include "service/web/web_assets.h"

namespace qinglan::service {
namespace {

using nlohmann::json;

// encodeURIComponent's set: what a query value carries as it is.
bool escaped_in_component(unsigned char byte) {
    // Letters, digits and -_.!~*'() stay as they are. Every other byte is escaped, including a
    // space, '%', '&' and each byte of UTF-8.
    return !(is_ascii_alphanumeric(static_cast<char>(byte)) ||
             std::string_view("-_.!~*'()").find(static_cast<char>(byte)) != std::string_view::npos);
}

std::string page_address_of(std::string_view text) {
    // The result is relative to the service's root: result_qr puts the public address in front of
    // it, and row_html uses it as a link on the same page.
    return "/?kw=" + percent_encode_if(text, escaped_in_component);
}

// Each asset is a same-origin path that web_asset serves, which is all that kWebPagePolicy lets
// the page load. The no-referrer meta keeps the page's address out of the requests for thumbnails
// and downloads.
std::string page_head() {
    return "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<meta name=\"color-scheme\" content=\"light dark\">\n"
           "<meta name=\"referrer\" content=\"no-referrer\">\n"
           "<title>青岚 · 视频下载地址</title>\n"
           "<link rel=\"stylesheet\" href=\"/web/app.css\">\n"
           "<link rel=\"icon\" href=\"/web/icon.png\" type=\"image/png\">\n"
           "<link rel=\"manifest\" href=\"/manifest.webmanifest\">\n"
           "<script src=\"/web/app.js\" defer></script>\n</head>\n<body>\n<main>\n"
           "<header><h1>青岚</h1><p>粘贴视频播放页的地址或分享文字，读取它的下载地址。</p>"
           "</header>\n";
}

// kw is written back escaped into the box's value, so a result page shows what was typed.
// web_form_page passes an empty view for a blank box.
std::string page_form(std::string_view kw) {
    return "<form id=\"read\" action=\"/\" method=\"get\" accept-charset=\"utf-8\" role=\"search\">"
           "<label for=\"kw\">地址或分享文字</label><div class=\"line\">"
           "<input id=\"kw\" name=\"kw\" type=\"text\" inputmode=\"url\" autocomplete=\"off\" "
           "spellcheck=\"false\" required placeholder=\"https://… 或 【标题】… https://…\" "
           "value=\"" +
           html_text(kw) + "\"><button type=\"submit\">读取</button></div></form>\n";
}

std::string page_end() {
    return "</main>\n<footer>青岚地址服务 · 文件经由本服务下载，不经第三方。</footer>\n"
           "</body>\n</html>\n";
}

// Steps of 1024, with one unit for each range: 1023 gives "1023 B", 1536 gives "1.5 KB", and 3 ×
// 1024³ gives "3.00 GB".
std::string size_text(double bytes) {
    char buffer[32];
    if (bytes < 1024) {
        std::snprintf(buffer, sizeof(buffer), "%.0f B", bytes);
    } else if (bytes < 1024.0 * 1024) {
        std::snprintf(buffer, sizeof(buffer), "%.1f KB", bytes / 1024);
    } else if (bytes < 1024.0 * 1024 * 1024) {
        std::snprintf(buffer, sizeof(buffer), "%.1f MB", bytes / (1024.0 * 1024));
    } else {
        std::snprintf(buffer, sizeof(buffer), "%.2f GB", bytes / (1024.0 * 1024 * 1024));
    }
    return buffer;
}

// Rounds to whole seconds first: 59.6 gives "1:00", and 3725 gives "1:02:05". The hours field
// appears only from 3600 seconds on.
std::string duration_text(double seconds) {
    const auto whole = static_cast<long long>(std::llround(seconds));
    char buffer[32];
    if (whole >= 3600) {
        std::snprintf(buffer, sizeof(buffer), "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    } else {
        std::snprintf(buffer, sizeof(buffer), "%lld:%02lld", whole / 60, whole % 60);
    }
    return buffer;
}

// A missing key and a value that is not a string both give an empty string, so callers treat the
// two the same.
std::string text_of(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// What a row is, from its label ("720p-mp4", "p03-best-mp4", "audio-m4a"): the quality alone.
std::string quality_of(std::string label) {
    if (const std::size_t dash = label.rfind('-'); dash != std::string::npos) {
        label.resize(dash);
    }
    if (label.size() > 4 && label[0] == 'p' && label[3] == '-') {
        label.erase(0, 4);
    }
    return label == "audio"   ? "仅音频"
           : label == "best"  ? "最佳"
           : label == "video" ? "视频"
                              : label;
}

// ASCII letters only: bytes outside a–z, UTF-8 included, pass through unchanged.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// The row's size: the file's own, an estimate, or that it is made as it downloads.
std::string row_size(const json& row) {
    // A numeric "size" wins, and "size_is_estimate" only adds the 约 prefix. With no number, a
    // relay_kind of remux or merge means the file is made while it downloads; anything else is
    // unknown.
    const auto size = row.find("size");
    if (size != row.end() && size->is_number()) {
        return (row.value("size_is_estimate", false) ? "约 " : "") + size_text(size->get<double>());
    }
    const std::string kind = text_of(row, "relay_kind");
    return kind == "remux" || kind == "merge" ? "边下边转" : "大小未知";
}

// The name a relay address ends in ("BV1xx-720p.mp4"); none for a site's own address.
std::string file_name_of(const json& row) {
    // Takes what follows the last '/'. For a url with no '/', rfind gives npos and npos + 1 wraps
    // to 0, so the whole url becomes the name.
    if (row.value("relayed", false)) {
        const std::string url = text_of(row, "url");
        return url.substr(url.rfind('/') + 1);
    }
    return {};
}

// One list item for each row: quality, upper-case extension and size; an optional part line; a
// download link; a copy button that carries the url in data-url; and a read-only field holding the
// url.
std::string row_html(const json& row) {
    const std::string url = text_of(row, "url");
    std::string html = "<li class=\"row\"><div class=\"what\"><b>" +
                       html_text(quality_of(text_of(row, "label"))) + "</b><span>" +
                       html_text(upper(text_of(row, "ext"))) + "</span><span class=\"size\">" +
                       html_text(row_size(row)) + "</span></div>";
    // Only an integer "part" makes the part line. Its link opens the form's result page for
    // part_page, where that part's rows are read.
    if (row.contains("part") && row["part"].is_number_integer()) {
        html += "<div class=\"part\">第 " + std::to_string(row["part"].get<int>()) + " 段 <bdi>" +
                html_text(text_of(row, "part_title")) + "</bdi>";
        if (const std::string page = text_of(row, "part_page"); !page.empty()) {
            html += " <a class=\"part-link\" href=\"" + html_text(page_address_of(page)) +
                    "\">这一段的所有清晰度</a>";
        }
        html += "</div>";
    }
    // For a site's own address the download attribute is empty, which leaves the file name to the
    // browser.
    html += "<div class=\"acts\"><a class=\"dl\" href=\"" + html_text(url) + "\" download=\"" +
            html_text(file_name_of(row)) +
            "\">下载</a><button type=\"button\" class=\"copy\" data-url=\"" + html_text(url) +
            "\">复制</button></div><input class=\"url\" type=\"text\" readonly aria-label=\"地址\" "
            "value=\"" +
            html_text(url) + "\"></li>\n";
    return html;
}

// The QR markup is placed beside the video's title, so it appears only on the ok path.
std::string result_html(const json& answer, const std::string& read, const std::string& qr) {
    std::string html = "<section id=\"result\" aria-live=\"polite\">";
    if (!read.empty()) {
        html +=
            "<p class=\"read\">读取的地址：<bdi class=\"addr\">" + html_text(read) + "</bdi></p>";
    }
    const std::string notice = text_of(answer, "notice");
    // Any outcome other than "ok" closes the section right after the notice: no video block and no
    // rows.
    if (text_of(answer, "outcome") != "ok") {
        html += "<p class=\"notice\" role=\"alert\">" +
                html_text(notice.empty() ? "读取失败，请稍后再试。" : notice) + "</p>";
        return html + "</section>\n";
    }
    html += "<div class=\"video\">";
    if (const std::string thumbnail = text_of(answer, "thumbnail"); !thumbnail.empty()) {
        html += "<img class=\"thumb\" src=\"" + html_text(thumbnail) + "\" alt=\"\">";
    }
    html += "<div class=\"about\"><h2><bdi>" + html_text(text_of(answer, "title")) + "</bdi></h2>";
    if (const auto duration = answer.find("duration");
        duration != answer.end() && duration->is_number()) {
        html += "<p class=\"duration\">时长 " + duration_text(duration->get<double>()) + "</p>";
    }
    html += "</div>" + qr + "</div>\n<ol class=\"rows\">\n";
    // A missing "addresses" gives an empty list, and entries that are not objects are skipped.
    for (const json& row : answer.value("addresses", json::array())) {
        if (row.is_object()) {
            html += row_html(row);
        }
    }
    return html + "</ol>\n</section>\n";
}

// Every HTML page goes out with the same policy header that web_asset puts on the assets.
Answer page_answer(int status, std::string body) {
    Answer answer;
    answer.status = status;
    answer.content_type = "text/html; charset=utf-8";
    answer.body = std::move(body);
    answer.headers.emplace_back("Content-Security-Policy", std::string(kWebPagePolicy));
    return answer;
}

// The address read from the query's kw, empty when it holds none.
std::string read_address_of(std::string_view raw_query) {
    // Any problem reported by normalise_watch_address gives an empty address. Then there is no QR
    // code and no "address" field, and no "read" line is shown.
    const WatchAddress read = normalise_watch_address(raw_kw_value(raw_query).value_or(""));
    return read.problem == AddressProblem::none ? read.url : std::string();
}

// The QR code holds the link of this result page: the public address, "/?kw=" and the escaped
// address. If qr_svg gives an empty string because the text is too long, the page has no code.
std::string result_qr(const std::string& public_address, const std::string& read_address) {
    return read_address.empty()
               ? std::string()
               : qr_svg(public_address + page_address_of(read_address), "这个结果页的二维码");
}

}  // namespace

Answer with_read_address(std::string_view raw_query, Answer json) {
    const std::string read = read_address_of(raw_query);
    // Inserted just after the opening brace, so "address" becomes the object's first member;
    // dump() escapes it as a JSON string. A body that does not start with '{' is left untouched.
    if (!read.empty() && json.body.starts_with("{")) {
        json.body.insert(1, "\"address\":" + nlohmann::json(read).dump() + ",");
    }
    return json;
}

Answer web_qr_answer(std::string_view raw_query, const std::string& public_address) {
    Answer answer;
    answer.content_type = "application/json; charset=utf-8";
    answer.outcome = "qr";
    answer.body =
        nlohmann::json{{"qr", result_qr(public_address, read_address_of(raw_query))}}.dump() + "\n";
    return answer;
}

// The empty result section is where the page's script puts the rows it fetches.
Answer web_form_page() {
    Answer answer = page_answer(
        200, page_head() + page_form({}) +
                 "<section id=\"result\" aria-live=\"polite\"></section>\n" + page_end());
    answer.outcome = "page";
    return answer;
}

Answer web_result_page(std::string_view raw_query, const Answer& json_answer,
                       const std::string& public_address) {
    const std::string kw = kw_text(raw_kw_value(raw_query).value_or(""));
    // Parsed without exceptions. A body that is not a JSON object becomes an empty object, whose
    // missing outcome leads result_html to the generic failure notice.
    json answer = json::parse(json_answer.body, nullptr, false);
    if (!answer.is_object()) {
        answer = json::object();
    }
    const std::string read_address = read_address_of(raw_query);
    const std::string qr = result_qr(public_address, read_address);
    Answer page =
        page_answer(json_answer.status, page_head() + page_form(kw) +
                                            result_html(answer, read_address, qr) + page_end());
    // Together with the status passed above, these fields carry the JSON answer's outcome,
    // addresses and retry_after onto the HTML answer.
    page.outcome = json_answer.outcome;
    page.addresses = json_answer.addresses;
    page.retry_after = json_answer.retry_after;
    return page;
}

std::optional<Answer> web_asset(std::string_view path) {
    struct Served {
        std::string_view path;
        std::string_view file;
        std::string_view type;
    };
    // Maps each served path to its embedded file name and content type. Paths must match exactly,
    // so a query string or a trailing slash finds nothing.
    static constexpr Served kServed[] = {
        {"/web/app.css", "app.css", "text/css; charset=utf-8"},
        {"/web/app.js", "app.js", "text/javascript; charset=utf-8"},
        {"/web/icon.png", "icon.png", "image/png"},
        {"/manifest.webmanifest", "manifest.webmanifest", "application/manifest+json"},
    };
    for (const Served& served : kServed) {
        if (served.path == path) {
            const std::optional<std::string_view> bytes = embedded_asset(served.file);
            // A listed path whose file is not embedded is answered like an unknown path.
            if (!bytes) {
                return std::nullopt;
            }
            Answer answer;
            answer.content_type = std::string(served.type);
            answer.body = std::string(*bytes);
            answer.outcome = "asset";
            answer.headers.emplace_back("Content-Security-Policy", std::string(kWebPagePolicy));
            // Browsers may reuse an asset for 300 seconds before asking again.
            answer.headers.emplace_back("Cache-Control", "max-age=300");
            return answer;
        }
    }
    return std::nullopt;
}

}  // namespace qinglan::service
