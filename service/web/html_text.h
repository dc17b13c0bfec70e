// Text from sites and clients, made safe to stand in the web page's HTML.
#pragma once

#include <string>
#include <string_view>

namespace qinglan::service {

// For element text and attribute values (quoted with "): & < > " ' as character references,
// control characters but tab and line feed dropped, and the bidirectional embeddings,
// overrides and isolates (U+202A-U+202E, U+2066-U+2069) dropped, so that a title cannot turn
// the text after it around; invalid UTF-8 becomes U+FFFD.
std::string html_text(std::string_view text);

}  // namespace qinglan::service
