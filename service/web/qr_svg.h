// A QR code of a text as an SVG element, made with libqrencode, for a page to show inline: dark
// modules on a white ground with the quiet zone the standard asks for, so that it scans in a
// dark colour scheme too.
#pragma once

#include <string>
#include <string_view>

namespace qinglan::service {

// The <svg> element (with `label` as its title, HTML-escaped here); empty when the text does
// not fit a QR code.
std::string qr_svg(std::string_view text, std::string_view label);

}  // namespace qinglan::service
