// The command of the ffmpeg that remuxes or merges a relay's inputs: it fetches them through the
// fetcher in its namespace (the only way out there) with the site's headers and a protocol
// allowlist, copies the streams without re-encoding, and writes a fragmented MP4 to its output
// as it makes it.
#pragma once

#include <string>
#include <vector>

#include "service/relay/relay_options.h"
#include "service/resolve/relay_source.h"

namespace qinglan::service {

// `aac_filter`: AAC sound is taken out of its ADTS headers (HLS carries them), and other sound
// is refused by the filter; a relay that the filter refused tries again without it.
std::vector<std::string> ffmpeg_command(const RelaySource& ticket, const RelayOptions& options,
                                        bool aac_filter);

}  // namespace qinglan::service
