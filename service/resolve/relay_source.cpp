/*
 * Converts RelayKind to and from its text names. relay_kind_named inverts relay_kind_name by
 * trying each of the three kinds.
 */
#include "service/resolve/relay_source.h"

namespace qinglan::service {

const char* relay_kind_name(RelayKind kind) {
    switch (kind) {
        case RelayKind::proxy:
            return "proxy";
        case RelayKind::remux:
            return "remux";
        case RelayKind::merge:
            return "merge";
    }
    // A value outside the enum is named "proxy".
    return "proxy";
}

std::optional<RelayKind> relay_kind_named(std::string_view name) {
    for (const RelayKind kind : {RelayKind::proxy, RelayKind::remux, RelayKind::merge}) {
        if (name == relay_kind_name(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

}  // namespace qinglan::service
