#include "service/relay/fetch_tls.h"

#include <arpa/inet.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "service/loop_coroutines.h"
#include "service/relay/socket_io.h"

namespace qinglan::service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kCertificateSeconds = 10L * 365 * 24 * 3600;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

int ms_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// After `result` of an SSL call that did not finish: waits until the socket can do what
// OpenSSL wants of it, within `deadline`. False on an error, after the time, or once `peer` (-1
// for none) has gone.
bool wait_to_retry(SSL* tls, int result, int socket, int peer, Clock::time_point deadline) {
    const int problem = SSL_get_error(tls, result);
    if (problem != SSL_ERROR_WANT_READ && problem != SSL_ERROR_WANT_WRITE) {
        return false;
    }
    const auto events = static_cast<short>(problem == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
    pollfd entries[2] = {{socket, events, 0}, {peer, POLLRDHUP, 0}};
    const int left = ms_until(deadline);
    return left > 0 && wait_ready(entries, 2, left) > 0 &&
           (entries[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0 && entries[0].revents != 0;
}

// Runs a handshake step (SSL_accept, SSL_connect) until it is done or fails.
bool handshake(SSL* tls, int (*step)(SSL*), int socket, int time_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(time_ms);
    for (;;) {
        ERR_clear_error();
        const int result = step(tls);
        if (result == 1) {
            return true;
        }
        if (!wait_to_retry(tls, result, socket, -1, deadline)) {
            return false;
        }
    }
}

// A fresh P-256 key and a certificate for it, signed by itself, valid from a day ago.
bool make_identity(std::unique_ptr<EVP_PKEY, KeyFree>& key,
                   std::unique_ptr<X509, CertificateFree>& certificate) {
    key.reset(EVP_EC_gen("P-256"));
    certificate.reset(X509_new());
    if (!key || !certificate) {
        return false;
    }
    X509* made = certificate.get();
    X509_NAME* name = X509_get_subject_name(made);
    const auto* common_name = reinterpret_cast<const unsigned char*>("qinglan fetcher");
    return X509_set_version(made, 2) == 1 &&
           ASN1_INTEGER_set(X509_get_serialNumber(made), 1) == 1 &&
           X509_gmtime_adj(X509_getm_notBefore(made), -24 * 3600) != nullptr &&
           X509_gmtime_adj(X509_getm_notAfter(made), kCertificateSeconds) != nullptr &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common_name, -1, -1, 0) == 1 &&
           X509_set_issuer_name(made, name) == 1 && X509_set_pubkey(made, key.get()) == 1 &&
           X509_sign(made, key.get(), EVP_sha256()) > 0;
}

// TLS 1.3's suites, AES-128-GCM first: toward ffmpeg every byte of a relay over https is
// encrypted once more by the fetcher and decrypted by ffmpeg, and AES-128 does that with 10
// rounds where AES-256, which ffmpeg's GnuTLS would pick, takes 14.
constexpr const char* kSuitesToFfmpeg =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

FetchTls::Context make_context_toward_clients() {
    FetchTls::Context context(SSL_CTX_new(TLS_server_method()));
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    std::unique_ptr<X509, CertificateFree> certificate;
    if (!context || !make_identity(key, certificate) ||
        SSL_CTX_use_certificate(context.get(), certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 ||
        SSL_CTX_set_ciphersuites(context.get(), kSuitesToFfmpeg) != 1) {
        return {};
    }
    SSL_CTX_set_options(context.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    return context;
}

FetchTls::Context make_context_toward_sites() {
    FetchTls::Context context(SSL_CTX_new(TLS_client_method()));
    if (!context || SSL_CTX_set_default_verify_paths(context.get()) != 1 ||
        SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
        return {};
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    return context;
}

// SSL_set_tlsext_host_name, without the C cast of its macro.
bool set_server_name(SSL* tls, const std::string& host) {
    return SSL_ctrl(tls, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                    const_cast<char*>(host.c_str())) == 1;
}

bool is_ip_literal(const std::string& host) {
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// A site's certificate is made again after this long, and is valid for three times as long.
constexpr std::chrono::hours kSiteCertificateKept{24 * 30};
constexpr long kSiteCertificateSeconds = 90L * 24 * 3600;
// The most sites' certificates kept at once; past it they are all made afresh as asked for.
constexpr std::size_t kMostSiteCertificates = 1024;

// An extension as OpenSSL's configuration text writes it, with `issuer` for the key ids.
bool add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context{};
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    const bool added = extension != nullptr && X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// The site's name or IP address as the certificate's only subject alternative name. Built from
// its parts, not from configuration text, so that no byte of a host can add a name of its own.
bool add_site_name(X509* certificate, const std::string& host) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* name = GENERAL_NAME_new();
    unsigned char address[sizeof(in6_addr)];
    const int address_size = inet_pton(AF_INET, host.c_str(), address) == 1    ? 4
                             : inet_pton(AF_INET6, host.c_str(), address) == 1 ? 16
                                                                               : 0;
    ASN1_STRING* value = address_size > 0 ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
    bool added = names != nullptr && name != nullptr && value != nullptr &&
                 (address_size > 0
                      ? ASN1_OCTET_STRING_set(value, address, address_size) == 1
                      : ASN1_STRING_set(value, host.data(), static_cast<int>(host.size())) == 1);
    if (added) {
        GENERAL_NAME_set0_value(name, address_size > 0 ? GEN_IPADD : GEN_DNS, value);
        value = nullptr;
        added = sk_GENERAL_NAME_push(names, name) > 0;
        name = added ? nullptr : name;
        added = added && X509_add1_ext_i2d(certificate, NID_subject_alt_name, names, 0,
                                           X509V3_ADD_DEFAULT) == 1;
    }
    ASN1_STRING_free(value);
    GENERAL_NAME_free(name);
    GENERAL_NAMES_free(names);
    return added;
}

// A certificate of `key` named `common_name`, valid from a day ago for `seconds`, with a random
// serial number; issued by `issuer` (null: by itself), but not signed yet.
Certificate unsigned_certificate(EVP_PKEY* key, const char* common_name, long seconds,
                                 X509* issuer) {
    Certificate certificate(X509_new());
    unsigned char serial[8];
    if (!certificate || RAND_bytes(serial, sizeof(serial)) != 1) {
        return {};
    }
    std::uint64_t number = 0;
    for (const unsigned char byte : serial) {
        number = (number << 8) | byte;
    }
    X509* made = certificate.get();
    X509_NAME* name = X509_get_subject_name(made);
    const bool set =
        X509_set_version(made, 2) == 1 &&
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(made), (number >> 1) | 1) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(made), -24 * 3600) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(made), seconds) != nullptr &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) == 1 &&
        X509_set_issuer_name(made, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1 &&
        X509_set_pubkey(made, key) == 1;
    return set ? std::move(certificate) : Certificate();
}

std::string pem_of(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> memory(BIO_new(BIO_s_mem()), &BIO_free);
    char* bytes = nullptr;
    if (!memory || PEM_write_bio_X509(memory.get(), certificate) != 1) {
        return {};
    }
    // BIO_get_mem_data, without the C cast of its macro.
    const long size = BIO_ctrl(memory.get(), BIO_CTRL_INFO, 0, &bytes);
    return size > 0 ? std::string(bytes, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

// The fetcher's own authority: its key and certificate, the one key of every site's certificate
// it signs, and those certificates, made as sites are asked for and kept a while.
class SiteCertificates {
  public:
    static std::shared_ptr<const SiteCertificates> make() {
        auto made = std::shared_ptr<SiteCertificates>(new SiteCertificates);
        made->authority_key_.reset(EVP_EC_gen("P-256"));
        made->site_key_.reset(EVP_EC_gen("P-256"));
        if (!made->authority_key_ || !made->site_key_) {
            return nullptr;
        }
        made->authority_ = unsigned_certificate(
            made->authority_key_.get(), "qinglan fetcher authority", kCertificateSeconds, nullptr);
        X509* authority = made->authority_.get();
        if (authority == nullptr ||
            !add_extension(authority, authority, NID_basic_constraints, "critical,CA:TRUE") ||
            !add_extension(authority, authority, NID_key_usage, "critical,keyCertSign,cRLSign") ||
            !add_extension(authority, authority, NID_subject_key_identifier, "hash") ||
            X509_sign(authority, made->authority_key_.get(), EVP_sha256()) <= 0) {
            return nullptr;
        }
        made->pem_ = pem_of(authority);
        return made->pem_.empty() ? nullptr : made;
    }

    const std::string& authority_pem() const { return pem_; }

    // Has `tls` show the certificate for `host`, made now or kept from before.
    bool show_for(SSL* tls, const std::string& host) const {
        std::lock_guard lock(mutex_);
        auto found = made_.find(host);
        if (found == made_.end() || Clock::now() - found->second.at > kSiteCertificateKept) {
            if (made_.size() >= kMostSiteCertificates) {
                made_.clear();
            }
            Certificate certificate = for_site(host);
            if (!certificate) {
                return false;
            }
            found = made_.insert_or_assign(host, Made{std::move(certificate), Clock::now()}).first;
        }
        return SSL_use_certificate(tls, found->second.certificate.get()) == 1 &&
               SSL_use_PrivateKey(tls, site_key_.get()) == 1;
    }

  private:
    struct Made {
        Certificate certificate;
        Clock::time_point at;
    };

    SiteCertificates() = default;

    Certificate for_site(const std::string& host) const {
        Certificate certificate = unsigned_certificate(site_key_.get(), "qinglan fetcher site",
                                                       kSiteCertificateSeconds, authority_.get());
        X509* made = certificate.get();
        if (made == nullptr || !add_site_name(made, host) ||
            !add_extension(made, authority_.get(), NID_basic_constraints, "critical,CA:FALSE") ||
            !add_extension(made, authority_.get(), NID_key_usage, "critical,digitalSignature") ||
            !add_extension(made, authority_.get(), NID_ext_key_usage, "serverAuth") ||
            !add_extension(made, authority_.get(), NID_subject_key_identifier, "hash") ||
            !add_extension(made, authority_.get(), NID_authority_key_identifier, "keyid:always") ||
            X509_sign(made, authority_key_.get(), EVP_sha256()) <= 0) {
            return {};
        }
        return certificate;
    }

    Key authority_key_;
    Certificate authority_;
    Key site_key_;
    std::string pem_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, Made> made_;
};

FetchTls::FetchTls(Context toward_clients, Context toward_sites,
                   std::shared_ptr<const SiteCertificates> sites)
    : toward_clients_(std::move(toward_clients)),
      toward_sites_(std::move(toward_sites)),
      sites_(std::move(sites)) {}

std::shared_ptr<const FetchTls> FetchTls::make() {
    Context toward_clients = make_context_toward_clients();
    Context toward_sites = make_context_toward_sites();
    std::shared_ptr<const SiteCertificates> sites = SiteCertificates::make();
    if (!toward_clients || !toward_sites || !sites) {
        return nullptr;
    }
    return std::shared_ptr<const FetchTls>(
        new FetchTls(std::move(toward_clients), std::move(toward_sites), std::move(sites)));
}

SslSession FetchTls::accept_client_as(int socket, const std::string& host, int time_ms) const {
    SslSession tls(SSL_new(toward_clients_.get()));
    if (!tls || !sites_->show_for(tls.get(), host) || SSL_set_fd(tls.get(), socket) != 1 ||
        !handshake(tls.get(), &SSL_accept, socket, time_ms)) {
        return {};
    }
    return tls;
}

const std::string& FetchTls::authority_pem() const {
    return sites_->authority_pem();
}

SslSession FetchTls::accept_client(int socket, int time_ms) const {
    SslSession tls(SSL_new(toward_clients_.get()));
    if (!tls || SSL_set_fd(tls.get(), socket) != 1 ||
        !handshake(tls.get(), &SSL_accept, socket, time_ms)) {
        return {};
    }
    return tls;
}

SslSession FetchTls::connect_site(int socket, const std::string& host, int time_ms,
                                  std::string& problem, bool& peer_silent) const {
    SslSession tls(SSL_new(toward_sites_.get()));
    if (!tls || SSL_set_fd(tls.get(), socket) != 1) {
        return {};
    }
    // A name is sent as SNI and matched against the certificate's names; an IP address is
    // matched against its IP addresses (SNI carries no address).
    const bool named =
        is_ip_literal(host)
            ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.get()), host.c_str()) == 1
            : set_server_name(tls.get(), host) && SSL_set1_host(tls.get(), host.c_str()) == 1;
    if (!named) {
        problem = "the host name could not be set";
        return {};
    }
    const bool shaken = handshake(tls.get(), &SSL_connect, socket, time_ms);
    peer_silent = BIO_number_read(SSL_get_rbio(tls.get())) == 0;
    const long verified = SSL_get_verify_result(tls.get());
    if (verified != X509_V_OK) {
        problem = std::string("certificate: ") + X509_verify_cert_error_string(verified);
        return {};
    }
    if (!shaken) {
        problem = "the TLS handshake failed";
        return {};
    }
    return tls;
}

bool Link::receive(std::string& into, std::size_t most, int time_ms, int peer) const {
    const std::size_t had = into.size();
    into.resize(had + most);
    const std::size_t count = receive_into(into.data() + had, most, time_ms, peer);
    into.resize(had + count);
    return count > 0;
}

std::size_t Link::receive_into(char* into, std::size_t most, int time_ms, int peer) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(time_ms);
    if (plain()) {
        for (;;) {
            if (!readable_while_peer_stays(socket_, peer, ms_until(deadline))) {
                return 0;
            }
            const ssize_t count = recv(socket_, into, most, 0);
            if (count > 0) {
                return static_cast<std::size_t>(count);
            }
            if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
                return 0;
            }
        }
    }
    std::size_t taken = 0;
    for (;;) {
        std::size_t count = 0;
        ERR_clear_error();
        const int result = SSL_read_ex(tls_, into + taken, most - taken, &count);
        taken += count;
        // A read gives one TLS record (16 KiB at most): the records that have come already are
        // taken too, so that what is passed on goes in pieces as large as a plain socket's.
        if (result == 1 && taken < most) {
            continue;
        }
        if (taken > 0) {
            return taken;
        }
        if (!wait_to_retry(tls_, result, socket_, peer, deadline)) {
            return 0;
        }
    }
}

bool Link::send(std::string_view bytes, int stall_ms) const {
    if (plain()) {
        return send_all_within(socket_, bytes, stall_ms);
    }
    while (!bytes.empty()) {
        std::size_t count = 0;
        ERR_clear_error();
        const int result = SSL_write_ex(tls_, bytes.data(), bytes.size(), &count);
        if (result == 1) {
            bytes.remove_prefix(count);
        } else if (!wait_to_retry(tls_, result, socket_, -1,
                                  Clock::now() + std::chrono::milliseconds(stall_ms))) {
            return false;
        }
    }
    return true;
}

void Link::end() const {
    if (!plain()) {
        ERR_clear_error();
        SSL_shutdown(tls_);  // once, without waiting for the peer's own
    }
}

}  // namespace qinglan::service
