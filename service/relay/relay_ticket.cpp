/*
 * Packs a RelayTicket into a fixed binary layout, appends a truncated HMAC-SHA256 over the label
 * and those bytes, and writes the whole as unpadded base64url. open_ticket undoes this in a set
 * order: decode, check the length, compare the signature in constant time, then parse the bytes,
 * then check the expiry. A ticket whose signature fails is therefore reported as forged even if it
 * has also expired. The key is either 32 bytes from RAND_bytes or the contents of a file, which
 * must be at least that long.
 */
#include "service/relay/relay_ticket.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "service/bounded_file.h"

namespace qinglan::service {

namespace {

// Both the size of a generated key and the shortest key file that from_file accepts.
constexpr std::size_t kKeyBytes = 32;
// The most bytes that from_file asks read_regular_file to read.
constexpr std::size_t kMaxKeyBytes = 64;
// Of the HMAC-SHA256, what a ticket carries: enough that a forger's chance is nil.
constexpr std::size_t kSignatureBytes = 16;
// ticket_from_bytes refuses any ticket whose first byte differs from this one.
constexpr unsigned char kTicketVersion = 1;
// The version, the expiry, the part, the page's length.
constexpr std::size_t kFixedBytes = 1 + 4 + 2 + 2;

// Appends the low `width` bytes of `value`, most significant first: 300 with width 2 gives 0x01
// 0x2C. Higher bits are dropped, which is why ticket_bytes clamps each value before passing it
// here.
void put_big_endian(std::string& bytes, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) {
        bytes += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// Does no bounds check, so each caller first makes sure that `offset + width` fits in `bytes`.
std::uint64_t big_endian_at(std::string_view bytes, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    }
    return value;
}

// Clamps each value so that it fits its field: an expiry of -5 is written as 0, and a part of
// 70000 as 65535. The page is cut to 65535 bytes so its length fits two bytes. The format carries
// no length and takes the rest of the ticket.
std::string ticket_bytes(const RelayTicket& ticket) {
    std::string bytes(1, static_cast<char>(kTicketVersion));
    put_big_endian(bytes,
                   static_cast<std::uint64_t>(std::clamp<std::int64_t>(
                       ticket.expires, 0, std::numeric_limits<std::uint32_t>::max())),
                   4);
    put_big_endian(bytes, static_cast<std::uint64_t>(std::clamp(ticket.part, 0, 0xffff)), 2);
    const std::string_view page = std::string_view(ticket.page).substr(0, 0xffff);
    put_big_endian(bytes, page.size(), 2);
    bytes += page;
    bytes += ticket.format;
    return bytes;
}

// The first check guarantees that the page length at offset 7 can be read. The second guarantees
// that the page fits within the bytes. Whatever follows the page is the format, and it may be
// empty.
std::optional<RelayTicket> ticket_from_bytes(std::string_view bytes) {
    if (bytes.size() < kFixedBytes || static_cast<unsigned char>(bytes[0]) != kTicketVersion) {
        return std::nullopt;
    }
    const std::size_t page_bytes = big_endian_at(bytes, 7, 2);
    if (bytes.size() < kFixedBytes + page_bytes) {
        return std::nullopt;
    }
    RelayTicket ticket;
    ticket.expires = static_cast<std::int64_t>(big_endian_at(bytes, 1, 4));
    ticket.part = static_cast<int>(big_endian_at(bytes, 5, 2));
    ticket.page = std::string(bytes.substr(kFixedBytes, page_bytes));
    ticket.format = std::string(bytes.substr(kFixedBytes + page_bytes));
    return ticket;
}

}  // namespace

// Throws rather than return a key that was not filled with random bytes.
RelayKey RelayKey::generate() {
    std::string bytes(kKeyBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(kKeyBytes)) !=
        1) {
        throw std::runtime_error("no random bytes for the relay key");
    }
    return RelayKey(std::move(bytes));
}

std::optional<RelayKey> RelayKey::from_file(const std::string& path, std::string& error) {
    std::optional<FileBytes> key =
        read_regular_file(path, kMaxKeyBytes, "the relay key file", error);
    if (!key) {
        return std::nullopt;
    }
    // A file that reads correctly but is shorter than kKeyBytes is refused, with `error` naming
    // the path.
    if (key->bytes.size() < kKeyBytes) {
        error = "the relay key file " + path + " holds fewer than 32 bytes";
        return std::nullopt;
    }
    return RelayKey(std::move(key->bytes));
}

std::string RelayKey::sign(std::string_view message) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The whole stored key is used, so a key read from a file may be longer than 32 bytes.
    // `length` comes back as 32, the size of a SHA-256 digest.
    HMAC(EVP_sha256(), bytes_.data(), static_cast<int>(bytes_.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string base64url_encode(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. `written` does not count that NUL.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    // Two input bytes encode to "xyz=", which becomes "xyz" once the padding is removed.
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    for (char& c : text) {
        c = c == '+' ? '-' : (c == '/' ? '_' : c);
    }
    return text;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // A single leftover character carries only 6 bits, so no byte count encodes to this length.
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
    // Three characters get one '=' and two characters get two, so EVP_DecodeBlock sees whole
    // groups of four.
    const std::size_t padding = (4 - standard.size() % 4) % 4;
    standard.append(padding, '=');
    std::string bytes(standard.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        reinterpret_cast<const unsigned char*>(standard.data()),
                                        static_cast<int>(standard.size()));
    // EVP_DecodeBlock returns a negative count for characters outside the alphabet.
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
std::string signature_of(std::string_view label, std::string_view bytes, const RelayKey& key) {
    std::string text(label);
    text += '/';
    text += bytes;
    // Keeps the first kSignatureBytes of the 32-byte HMAC.
    return key.sign(text).substr(0, kSignatureBytes);
}

}  // namespace

std::string seal_ticket(const RelayTicket& ticket, std::string_view label, const RelayKey& key) {
    const std::string bytes = ticket_bytes(ticket);
    // A page of 20 bytes and a format of 3 make 9 + 20 + 3 + 16 = 48 bytes, which encode to 64
    // characters.
    return base64url_encode(bytes + signature_of(label, bytes, key));
}

std::variant<RelayTicket, TicketProblem> open_ticket(std::string_view sealed,
                                                     std::string_view label, const RelayKey& key,
                                                     std::int64_t now) {
    const std::optional<std::string> bytes = base64url_decode(sealed);
    // The fixed header plus the signature give a minimum of 25 bytes.
    if (!bytes || bytes->size() < kFixedBytes + kSignatureBytes) {
        return TicketProblem::malformed;
    }
    const std::string_view body =
        std::string_view(*bytes).substr(0, bytes->size() - kSignatureBytes);
    const std::string expected = signature_of(label, body, key);
    // The signature is compared before anything is parsed, so ticket_from_bytes only ever sees
    // bytes that this key signed for this label.
    if (CRYPTO_memcmp(bytes->data() + body.size(), expected.data(), kSignatureBytes) != 0) {
        return TicketProblem::forged;
    }
    std::optional<RelayTicket> ticket = ticket_from_bytes(body);
    if (!ticket) {
        return TicketProblem::malformed;
    }
    // A ticket whose expiry equals `now` has already expired.
    if (ticket->expires <= now) {
        return TicketProblem::expired;
    }
    return std::move(*ticket);
}

}  // namespace qinglan::service
