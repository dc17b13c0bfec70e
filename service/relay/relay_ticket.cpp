#include "service/relay/relay_ticket.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qinglan::service {

using nlohmann::json;

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kMaxKeyBytes = 64;

json input_to_json(const RelayInput& input) {
    json value = {{"u", input.url}};
    if (!input.headers.empty()) {
        value["h"] = input.headers;
    }
    if (!input.stream.empty()) {
        value["s"] = input.stream;
    }
    return value;
}

std::optional<RelayInput> input_from_json(const json& value) {
    if (!value.is_object() || !value.contains("u") || !value["u"].is_string()) {
        return std::nullopt;
    }
    RelayInput input;
    input.url = value["u"].get<std::string>();
    if (const auto headers = value.find("h"); headers != value.end()) {
        if (!headers->is_object()) {
            return std::nullopt;
        }
        for (const auto& [name, header] : headers->items()) {
            if (!header.is_string()) {
                return std::nullopt;
            }
            input.headers[name] = header.get<std::string>();
        }
    }
    input.stream = value.value("s", std::string());
    return input;
}

std::optional<RelayTicket> ticket_from_json(const json& value) {
    const auto kind = relay_kind_named(value.value("k", std::string()));
    const auto inputs = value.find("i");
    if (!kind || inputs == value.end() || !inputs->is_array() || inputs->empty() ||
        !value.contains("x") || !value["x"].is_number_integer()) {
        return std::nullopt;
    }
    RelayTicket ticket;
    ticket.kind = *kind;
    ticket.page = value.value("p", std::string());
    ticket.format = value.value("f", std::string());
    ticket.title = value.value("t", std::string());
    ticket.video_id = value.value("v", std::string());
    ticket.ext = value.value("e", std::string());
    ticket.expires = value["x"].get<std::int64_t>();
    for (const json& item : *inputs) {
        std::optional<RelayInput> input = input_from_json(item);
        if (!input) {
            return std::nullopt;
        }
        ticket.inputs.push_back(std::move(*input));
    }
    return ticket;
}

}  // namespace

const char* relay_kind_name(RelayKind kind) {
    switch (kind) {
        case RelayKind::proxy:
            return "proxy";
        case RelayKind::remux:
            return "remux";
        case RelayKind::merge:
            return "merge";
    }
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

RelayKey RelayKey::generate() {
    std::string bytes(kKeyBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(kKeyBytes)) !=
        1) {
        throw std::runtime_error("no random bytes for the relay key");
    }
    return RelayKey(std::move(bytes));
}

std::optional<RelayKey> RelayKey::from_file(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read the relay key file " + path;
        return std::nullopt;
    }
    std::string bytes;
    bytes.resize(kMaxKeyBytes);
    file.read(bytes.data(), static_cast<std::streamsize>(kMaxKeyBytes));
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    if (bytes.size() < kKeyBytes) {
        error = "the relay key file " + path + " holds fewer than 32 bytes";
        return std::nullopt;
    }
    return RelayKey(std::move(bytes));
}

std::string RelayKey::sign(std::string_view message) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), bytes_.data(), static_cast<int>(bytes_.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string base64url_encode(std::string_view bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    for (char& c : text) {
        c = c == '+' ? '-' : (c == '/' ? '_' : c);
    }
    return text;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        } else if (c == '+' || c == '/' || c == '=') {
            return std::nullopt;  // the other alphabet, or padding: not what seal_ticket wrote
        }
    }
    const std::size_t padding = (4 - standard.size() % 4) % 4;
    standard.append(padding, '=');
    std::string bytes(standard.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        reinterpret_cast<const unsigned char*>(standard.data()),
                                        static_cast<int>(standard.size()));
    if (decoded < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    bytes.resize(static_cast<std::size_t>(decoded) - padding);
    // Only the one spelling of these bytes: the unused low bits of the last character must be
    // zero, so that no two addresses carry the same ticket.
    if (base64url_encode(bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

namespace {

// What the signature covers: the label, then the ticket. A label never holds a '/' (it is one
// step of the path), so no other label and ticket give the same text.
std::string signed_text(std::string_view label, std::string_view payload) {
    std::string text(label);
    text += '/';
    text += payload;
    return text;
}

}  // namespace

std::string seal_ticket(const RelayTicket& ticket, std::string_view label, const RelayKey& key) {
    json value = {{"k", relay_kind_name(ticket.kind)},
                  {"p", ticket.page},
                  {"f", ticket.format},
                  {"t", ticket.title},
                  {"e", ticket.ext},
                  {"x", ticket.expires},
                  {"i", json::array()}};
    if (!ticket.video_id.empty()) {
        value["v"] = ticket.video_id;
    }
    for (const RelayInput& input : ticket.inputs) {
        value["i"].push_back(input_to_json(input));
    }
    const std::string payload =
        base64url_encode(value.dump(-1, ' ', false, json::error_handler_t::replace));
    return payload + "." + base64url_encode(key.sign(signed_text(label, payload)));
}

std::variant<RelayTicket, TicketProblem> open_ticket(std::string_view sealed,
                                                     std::string_view label, const RelayKey& key,
                                                     std::int64_t now) {
    const std::size_t dot = sealed.find('.');
    if (dot == std::string_view::npos) {
        return TicketProblem::malformed;
    }
    const std::string_view payload = sealed.substr(0, dot);
    const std::optional<std::string> signature = base64url_decode(sealed.substr(dot + 1));
    const std::string expected = key.sign(signed_text(label, payload));
    if (!signature || signature->size() != expected.size() ||
        CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
        return TicketProblem::forged;
    }
    const std::optional<std::string> text = base64url_decode(payload);
    const json value = text ? json::parse(*text, nullptr, false) : json();
    std::optional<RelayTicket> ticket =
        value.is_object() ? ticket_from_json(value) : std::optional<RelayTicket>();
    if (!ticket) {
        return TicketProblem::malformed;
    }
    if (ticket->expires <= now) {
        return TicketProblem::expired;
    }
    return std::move(*ticket);
}

}  // namespace qinglan::service
