#include "service/relay/ffmpeg_command.h"

#include <optional>

#include "service/ascii.h"
#include "service/relay/fetcher_addresses.h"
#include "service/relay/media_process.h"
#include "service/relay/relay_headers.h"

namespace qinglan::service {

namespace {

// The options of one input: fetched through the fetcher at `fetch_proxy`, with the site's
// headers.
void add_input(std::vector<std::string>& command, const RelayInput& input,
               const std::string& fetch_proxy) {
    std::string header_lines;
    std::string user_agent = "Mozilla/5.0";
    for (const auto& [name, value] : site_headers(input)) {
        if (equals_ignoring_case(name, "User-Agent")) {
            user_agent = value;
        } else {
            header_lines += name + ": " + value + "\r\n";
        }
    }
    command.insert(command.end(), {"-protocol_whitelist", "http,https,httpproxy,tcp,tls,crypto",
                                   "-http_proxy", fetch_proxy, "-user_agent", user_agent});
    if (!header_lines.empty()) {
        command.insert(command.end(), {"-headers", header_lines});
    }
    // The fetcher alone speaks TLS to the site: an https input goes to ffmpeg in its plain form.
    const std::optional<std::string> plain = plain_fetch_address(input.url, false);
    if (!plain && starts_with_ignoring_case(input.url, "https:")) {
        // One without a plain form goes through CONNECT, and ffmpeg's TLS peer is the fetcher,
        // which it does not verify (the fetcher verifies the site). Named no CA file, ffmpeg's
        // GnuTLS would load the system's whole trust store all the same: about 5 MB each.
        command.insert(command.end(), {"-ca_file", "/dev/null"});
    }
    // Longer than the relay's own stall time, so that a stalled site ends the relay as a
    // failure rather than as a short file that looks whole.
    command.insert(command.end(), {"-rw_timeout", "300000000", "-i", plain.value_or(input.url)});
}

}  // namespace

std::vector<std::string> ffmpeg_command(const RelaySource& ticket, const RelayOptions& options,
                                        bool aac_filter) {
    // ffmpeg's own network namespace holds nothing but the fetcher, listening there.
    const std::string fetch_proxy = "http://127.0.0.1:" + std::to_string(kConfinedFetcherPort);
    std::vector<std::string> command = {options.ffmpeg, "-nostdin", "-hide_banner", "-loglevel",
                                        "level+warning"};
    for (const RelayInput& input : ticket.inputs) {
        add_input(command, input, fetch_proxy);
    }
    const auto map_input = [&](std::size_t index, const char* default_stream) {
        const RelayInput& input = ticket.inputs[index];
        const std::string prefix = std::to_string(index) + ":";
        command.insert(command.end(),
                       {"-map", input.stream.empty() ? prefix + default_stream
                                                     : prefix + "m:id:" + input.stream});
    };
    if (ticket.kind == RelayKind::merge && ticket.inputs.size() == 2) {
        map_input(0, "v:0");
        map_input(1, "a:0");
    } else if (!ticket.inputs.front().stream.empty()) {
        map_input(0, "");
    }
    if (aac_filter) {
        // AAC from MPEG-TS (HLS) carries ADTS headers, which MP4 does not take; the filter
        // passes AAC without them as it is, and refuses other sound, which then goes without.
        command.insert(command.end(), {"-bsf:a", "aac_adtstoasc"});
    }
    command.insert(command.end(),
                   {"-dn", "-sn", "-c", "copy", "-movflags",
                    "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "pipe:1"});
    return command;
}

}  // namespace qinglan::service
