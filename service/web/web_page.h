// The service's own web page, in Simplified Chinese: an address box and 读取, a plain form
// (GET /?kw=…) that works without JavaScript, and the result rendered on the server from the
// same JSON answer as /parse.json, which the page's script fetches to show the rows in place.
// Its style, script, manifest and icon are files of the program (web_assets.h); it names no
// other host, and its Content-Security-Policy lets it load nothing from one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/answer.h"

namespace qinglan::service {

// The policy of the page and its assets: scripts, styles, images, fetches and forms from the
// service's own origin alone, no inline script or style, no framing.
inline constexpr std::string_view kWebPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; manifest-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

// GET / without kw: the form alone.
Answer web_form_page();

// GET /?kw=…: the page with the read's answer, `json` being what /parse.json answers for the
// same query; `public_address` ("http://host:port") is where the QR code of the page points.
Answer web_result_page(std::string_view raw_query, const Answer& json,
                       const std::string& public_address);

// The JSON answer of a read (/parse.json) with the address that was read ("address", as the
// page says it).
Answer with_read_address(std::string_view raw_query, Answer json);

// GET /web/qr?kw=…: {"qr": "<svg…>"}, the QR code of the result page of kw (the SVG element;
// empty when kw holds no address), for the page's script once it shows the rows. No read: the
// code is made from the address alone.
Answer web_qr_answer(std::string_view raw_query, const std::string& public_address);

// The page's files: /web/app.css, /web/app.js, /web/icon.png and /manifest.webmanifest;
// nothing for any other path.
std::optional<Answer> web_asset(std::string_view path);

}  // namespace qinglan::service
