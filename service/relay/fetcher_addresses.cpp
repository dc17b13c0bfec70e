#include "service/relay/fetcher_addresses.h"

#include <algorithm>
#include <cstddef>

#include "service/ascii.h"
#include "service/authority.h"
#include "service/whole_url.h"

namespace qinglan::service {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// The white space of C's isspace, which ffmpeg's readers trim and split on.
bool is_c_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where ffmpeg ends a playlist's line.
bool is_line_end(char c) {
    return c == '\n' || c == '\r' || c == '\0';
}

// A host that the plain form can carry after its mark: a name, or an IPv4 address.
bool is_markable_host(std::string_view host) {
    return is_plain_host(host) && host.find(':') == kNone;
}

// What follows the last ':' of a qualified XML name: "BaseURL" for "dash:BaseURL".
std::string_view local_name(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == kNone ? name : name.substr(colon + 1);
}

// The attributes of a DASH manifest whose values ffmpeg fetches.
bool is_address_attribute(std::string_view name) {
    return name == "media" || name == "initialization" || name == "index" || name == "sourceURL";
}

// The text written anew: each address in its plain form where it has one, the rest as it came.
class Rewritten {
  public:
    Rewritten(std::size_t size, bool tls_base) : tls_base_(tls_base) { text_.reserve(size + 64); }

    void copy(std::string_view bytes) { text_.append(bytes); }
    void address(std::string_view value) {
        if (const std::optional<std::string> plain = plain_fetch_address(value, tls_base_)) {
            text_ += *plain;
            changed_ = true;
        } else {
            text_.append(value);
        }
    }
    // An address with the white space around it kept.
    void spaced_address(std::string_view text) {
        std::size_t start = 0;
        while (start < text.size() && is_c_space(text[start])) {
            ++start;
        }
        std::size_t end = text.size();
        while (end > start && is_c_space(text[end - 1])) {
            --end;
        }
        copy(text.substr(0, start));
        address(text.substr(start, end - start));
        copy(text.substr(end));
    }

    bool changed() const { return changed_; }
    std::string taken() { return std::move(text_); }

  private:
    bool tls_base_;
    bool changed_ = false;
    std::string text_;
};

// The attributes of a tag's line ("#EXT-X-KEY:METHOD=AES-128,URI=\"…\""), read as ffmpeg's
// ff_parse_key_value reads them after the tag's first ':': pairs apart by commas and white
// space, a key up to its '=', a value in quotes or up to the next comma or space. The value of
// the key "URI" is an address.
void rewrite_uri_attributes(std::string_view line, Rewritten& out) {
    std::size_t at = line.find(':');
    if (at == kNone) {
        out.copy(line);
        return;
    }
    out.copy(line.substr(0, ++at));
    for (;;) {
        const std::size_t start = at;
        while (at < line.size() && (is_c_space(line[at]) || line[at] == ',')) {
            ++at;
        }
        const std::size_t equals = line.find('=', at);
        if (at == line.size() || equals == kNone) {
            out.copy(line.substr(start));
            return;
        }
        const bool is_uri = line.substr(at, equals + 1 - at) == "URI=";
        at = equals + 1;
        std::size_t value_start = at;
        std::size_t value_end = at;
        std::size_t after = at;
        if (at < line.size() && line[at] == '"') {
            value_start = at + 1;
            value_end = std::min(line.find('"', value_start), line.size());
            after = std::min(value_end + 1, line.size());
        } else {
            while (value_end < line.size() && !is_c_space(line[value_end]) &&
                   line[value_end] != ',') {
                ++value_end;
            }
            after = value_end;
        }
        out.copy(line.substr(start, value_start - start));
        const std::string_view value = line.substr(value_start, value_end - value_start);
        if (is_uri) {
            out.address(value);
        } else {
            out.copy(value);
        }
        out.copy(line.substr(value_end, after - value_end));
        at = after;
    }
}

// An HLS playlist: each line that is not a comment or tag is an address (ffmpeg trims the white
// space at its end), and so is the URI attribute of each tag.
void rewrite_hls(std::string_view text, Rewritten& out) {
    while (!text.empty()) {
        std::size_t end = 0;
        while (end < text.size() && !is_line_end(text[end])) {
            ++end;
        }
        const std::string_view line = text.substr(0, end);
        if (line.starts_with("#EXT")) {
            rewrite_uri_attributes(line, out);
        } else if (!line.empty() && !line.starts_with('#')) {
            std::size_t kept = line.size();
            while (kept > 0 && is_c_space(line[kept - 1])) {
                --kept;
            }
            out.address(line.substr(0, kept));
            out.copy(line.substr(kept));
        } else {
            out.copy(line);
        }
        const std::size_t next = std::min(end + 1, text.size());
        out.copy(text.substr(end, next - end));
        text.remove_prefix(next);
    }
}

// A start tag from its '<': its attributes' values written anew where they are addresses, and
// `text_is_address` set when the text after it is one (a BaseURL's). The bytes it took; a tag
// that is not well formed is copied from where it stops being so to the manifest's end.
std::size_t rewrite_start_tag(std::string_view tag, Rewritten& out, bool& text_is_address) {
    std::size_t at = 1;
    while (at < tag.size() && !is_xml_space(tag[at]) && tag[at] != '/' && tag[at] != '>') {
        ++at;
    }
    const std::string_view name = tag.substr(1, at - 1);
    out.copy(tag.substr(0, at));
    for (;;) {
        const std::size_t start = at;
        while (at < tag.size() && is_xml_space(tag[at])) {
            ++at;
        }
        const std::string_view rest = tag.substr(at);
        if (rest.starts_with('>') || rest.starts_with("/>")) {
            const std::size_t end = at + (rest.starts_with('>') ? 1 : 2);
            out.copy(tag.substr(start, end - start));
            text_is_address = rest.starts_with('>') && local_name(name) == "BaseURL";
            return end;
        }
        std::size_t quote = at;
        while (quote < tag.size() && !is_xml_space(tag[quote]) && tag[quote] != '=' &&
               tag[quote] != '>' && tag[quote] != '/') {
            ++quote;
        }
        const std::string_view attribute = tag.substr(at, quote - at);
        while (quote < tag.size() && (is_xml_space(tag[quote]) || tag[quote] == '=')) {
            ++quote;
        }
        const std::size_t value_end =
            quote < tag.size() && (tag[quote] == '"' || tag[quote] == '\'')
                ? tag.find(tag[quote], quote + 1)
                : kNone;
        if (attribute.empty() || value_end == kNone) {
            out.copy(tag.substr(start));
            return tag.size();
        }
        out.copy(tag.substr(start, quote + 1 - start));
        const std::string_view value = tag.substr(quote + 1, value_end - quote - 1);
        if (is_address_attribute(local_name(attribute))) {
            out.address(value);
        } else {
            out.copy(value);
        }
        out.copy(tag.substr(value_end, 1));
        at = value_end + 1;
    }
}

// A DASH manifest: comments, CDATA sections, processing instructions, declarations and end tags
// pass as they are; start tags and a BaseURL's text are read.
void rewrite_xml(std::string_view text, Rewritten& out) {
    bool text_is_address = false;
    while (!text.empty()) {
        const std::size_t open = text.find('<');
        const std::string_view between = text.substr(0, open);
        if (text_is_address) {
            out.spaced_address(between);
        } else {
            out.copy(between);
        }
        text_is_address = false;
        if (open == kNone) {
            return;
        }
        text.remove_prefix(open);
        std::string_view closing;
        if (text.starts_with("<!--")) {
            closing = "-->";
        } else if (text.starts_with("<![CDATA[")) {
            closing = "]]>";
        } else if (text.starts_with("<?")) {
            closing = "?>";
        } else if (text.starts_with("<!") || text.starts_with("</")) {
            closing = ">";
        }
        std::size_t taken = 0;
        if (closing.empty()) {
            taken = rewrite_start_tag(text, out, text_is_address);
        } else {
            const std::size_t end = text.find(closing);
            taken = end == kNone ? text.size() : end + closing.size();
            out.copy(text.substr(0, taken));
        }
        text.remove_prefix(taken);
    }
}

}  // namespace

std::optional<std::string> plain_fetch_address(std::string_view address, bool tls_base) {
    std::string with_scheme;
    if (address.starts_with("//")) {
        if (!tls_base) {
            return std::nullopt;
        }
        with_scheme = "https:" + std::string(address);
        address = with_scheme;
    } else if (!starts_with_ignoring_case(address, "https://")) {
        return std::nullopt;
    }
    const std::optional<WebAddress> web = parse_web_address(address);
    if (!web || web->scheme != "https" || web->userinfo || web->host_has_escapes ||
        !is_markable_host(web->written_host)) {
        return std::nullopt;
    }
    return "http://" + std::string(kTlsHostMark) + web->written_host + ":" +
           std::to_string(web->port.value_or(443)) + std::string(web->rest);
}

std::optional<std::string_view> host_under_tls_mark(std::string_view host) {
    if (!starts_with_ignoring_case(host, kTlsHostMark)) {
        return std::nullopt;
    }
    return host.substr(kTlsHostMark.size());
}

std::optional<std::string> with_plain_fetch_addresses(std::string_view text, bool tls_base) {
    Rewritten out(text.size(), tls_base);
    if (text.starts_with("\xEF\xBB\xBF")) {
        out.copy(text.substr(0, 3));
        text.remove_prefix(3);
    }
    std::size_t first = 0;
    while (first < text.size() && is_xml_space(text[first])) {
        ++first;
    }
    if (text.starts_with("#EXTM3U")) {
        rewrite_hls(text, out);
    } else if (text.substr(first).starts_with('<')) {
        rewrite_xml(text, out);
    } else {
        return std::nullopt;
    }
    if (!out.changed()) {
        return std::nullopt;
    }
    return out.taken();
}

}  // namespace qinglan::service
