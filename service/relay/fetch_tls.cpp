#include "service/relay/fetch_tls.h"

#include <arpa/inet.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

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
    return left > 0 && poll(entries, 2, left) > 0 &&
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

}  // namespace

FetchTls::FetchTls(Context toward_clients, Context toward_sites)
    : toward_clients_(std::move(toward_clients)), toward_sites_(std::move(toward_sites)) {}

std::shared_ptr<const FetchTls> FetchTls::make() {
    Context toward_clients = make_context_toward_clients();
    Context toward_sites = make_context_toward_sites();
    if (!toward_clients || !toward_sites) {
        return nullptr;
    }
    return std::shared_ptr<const FetchTls>(
        new FetchTls(std::move(toward_clients), std::move(toward_sites)));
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
