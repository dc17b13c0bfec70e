// The image relay: a video's picture fetched by the service for the web page, which thus loads
// nothing from the site (its address stays with the service, no request of the visitor reaches
// the site). It takes only what its address names, signed like a relay address, and only images:
// a JPEG, PNG, WebP or GIF by the site's Content-Type and by the file's own first bytes, of at
// most kMostImageBytes, fetched within kImageTime by the same rules for public addresses and
// the same site proxies as every other fetch from a site. Anything else is answered 502 with
// no byte of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/answer.h"
#include "service/blocking_pool.h"
#include "service/relay/relay_ticket.h"
#include "service/relay/site_connector.h"

namespace qinglan::service {

inline constexpr std::size_t kMostImageBytes = 2 * 1024 * 1024;
inline constexpr std::chrono::seconds kImageTime{10};
// The time for the look-up of a picture's host and the connection to it.
inline constexpr int kImageConnectMs = 5'000;
// Pictures fetched at once; one more is answered 503.
inline constexpr int kMostImageFetches = 8;
// The longest picture address that is relayed; a longer one is not shown.
inline constexpr std::size_t kMostPictureAddressBytes = 2048;

// "/i/<sealed>": the relay of the picture at `picture` until `expires` (seconds since the
// epoch); empty when the address is too long to be relayed.
std::string image_relay_path(std::string_view picture, const RelayKey& key, std::int64_t expires);

// What a picture's first bytes say it is: "image/jpeg", "image/png", "image/webp", "image/gif";
// nothing for anything else.
std::optional<std::string> image_type_of(std::string_view first_bytes);

struct ImageRelayOptions {
    bool refuse_private = true;
    const SiteProxies* site_proxies = nullptr;
};

class ImageRelay {
  public:
    ImageRelay(const RelayKey& key, ImageRelayOptions options)
        : key_(key),
          connector_("image", options.refuse_private,
                     options.site_proxies != nullptr ? *options.site_proxies : SiteProxies(),
                     kImageConnectMs) {}

    // Answers GET `path` ("/i/…") through `reply`, from a thread of the pictures' pool once
    // the picture is fetched, or at once when the address is not one or too many are being
    // fetched.
    void take(std::string_view path, const std::function<void(Answer)>& reply);

  private:
    const RelayKey& key_;
    SiteConnector connector_;
    std::atomic<int> fetching_{0};
    // Last: its threads, which use the rest, end first.
    BlockingPool fetches_{"pictures", static_cast<std::size_t>(kMostImageFetches),
                          static_cast<std::size_t>(kMostImageFetches)};
};

}  // namespace qinglan::service
