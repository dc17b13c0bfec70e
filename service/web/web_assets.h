// The web page's files (service/web/assets: its style, its script, the manifest, the icon),
// built into the program so that it serves them alone, with nothing to install beside it.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace qinglan::service {

// The bytes of the asset of that file name; nothing for any other name.
std::optional<std::string_view> embedded_asset(std::string_view name);

}  // namespace qinglan::service
