// The store's answers: what a relay address, or a made file's own address, is answered with from
// the store of made files (made_files.h), which keeps what a making streamed and the made file
// that it becomes. One address, one file: the relay address means the streamed bytes for as long
// as they are kept, with their length and ranges once they are whole, and sends a download that
// starts there on (302) to the made file's own address, where the made file is sent with its
// length and ranges. Files go out with sendfile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/relay/client_stream.h"
#include "service/relay/download_name.h"
#include "service/relay/made_files.h"
#include "service/relay/relay_endings.h"
#include "service/relay/relay_options.h"
#include "service/relay/relay_ticket.h"

namespace qinglan::service {

// What the client asked of a kept file.
struct KeptRequest {
    std::optional<std::string_view> range;
    std::optional<std::string_view> if_range;
    const std::string& client;
};

// What a request needs to be answered from the store.
struct KeptContext {
    MadeFiles& store;
    const RelayKey& key;
    std::string_view relay_path;   // "/v/<label>/<ticket>"
    const std::string& entry_key;  // the store's key of what the relay makes (made_key_of)
    const DownloadName& name;
};

// The answer at a made file's own address: the made file, while it is the one kept; else 410.
Ending serve_made_address(ClientStream& client, const KeptContext& context,
                          const KeptRequest& request, std::string_view seal);

// The answer from the store at the relay address, when it keeps the row's file: nothing when it
// does not (the relay then makes it).
std::optional<Ending> serve_kept(ClientStream& client, const KeptContext& context,
                                 const KeptRequest& request, const RelayOptions& options);

}  // namespace qinglan::service
