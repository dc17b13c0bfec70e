#include "service/resolve/direct_file.h"

#include <array>

#include "service/ascii.h"

namespace qinglan::service {
namespace {

// Extensions of what lists other files: a playlist or a manifest fetched as one file is not the
// video.
constexpr std::array<std::string_view, 5> kListExtensions = {"m3u8", "m3u", "f4m", "mpd", "ism"};

// The extension of the address's path, as yt-dlp's determine_ext finds it: after the last dot
// of what precedes the query.
std::string_view extension_of(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    const std::size_t dot = url.rfind('.');
    if (dot == std::string_view::npos || url.find('/', dot) != std::string_view::npos) {
        return {};
    }
    return url.substr(dot + 1);
}

}  // namespace

bool has_list_extension(std::string_view url) {
    const std::string_view extension = extension_of(url);
    for (const std::string_view list : kListExtensions) {
        if (equals_ignoring_case(extension, list)) {
            return true;
        }
    }
    return false;
}

bool is_direct_file(std::string_view protocol, std::string_view url, bool fragments) {
    if (fragments || !(starts_with_ignoring_case(url, "http://") ||
                       starts_with_ignoring_case(url, "https://"))) {
        return false;
    }
    if (protocol.empty()) {
        return !has_list_extension(url);
    }
    return protocol == "http" || protocol == "https";
}

}  // namespace qinglan::service

extern "C" int qinglan_is_direct_file(const char* protocol, const char* url, int fragments) {
    return qinglan::service::is_direct_file(protocol != nullptr ? protocol : "",
                                            url != nullptr ? url : "", fragments != 0)
               ? 1
               : 0;
}
