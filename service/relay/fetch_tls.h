// The fetcher's TLS: it speaks TLS to the site with full verification (ffmpeg 5.1 verifies no
// certificate for HLS and DASH segments), and ends the https of a client that asks by CONNECT
// inside itself, so that what a site sends over https is parsed, checked and capped as plain
// http is (ffmpeg asks for most https addresses in their plain form instead:
// fetcher_addresses.h).
//
// OpenSSL directly rather than Boost.Asio's ssl streams: the fetcher is a thread per
// connection over blocking-style sockets with poll deadlines, and an SSL over its socket fits
// that as it is; Asio's streams would bring an io_context and its completion model to every
// read and write of a fetcher that uses none.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qinglan::service {

struct SslFree {
    void operator()(SSL* tls) const { SSL_free(tls); }
};
using SslSession = std::unique_ptr<SSL, SslFree>;

class SiteCertificates;  // the authority of the fetcher's own, and what it signed

// The two contexts of one fetcher: toward ffmpeg, a server with a certificate that the fetcher
// makes for itself as it starts (a fresh key, self-signed, never written anywhere: ffmpeg is not
// told to verify it, its only peer is the fetcher); toward sites, a client that verifies them by
// the system's CA store, or the operator's SSL_CERT_FILE (OpenSSL's default paths honour it).
// Toward the resolver workers, which verify every certificate, the fetcher shows one for the
// very site asked for, signed by an authority that it makes as it starts (a fresh key, never
// written anywhere) and that the workers trust alone.
class FetchTls {
  public:
    // Nothing when OpenSSL could not make them; https is then refused.
    static std::shared_ptr<const FetchTls> make();

    // TLS with ffmpeg over `socket`, the handshake done within `time_ms`; none when it failed.
    SslSession accept_client(int socket, int time_ms) const;
    // The same with a resolver worker, as the site `host` (its CONNECT's target): a certificate
    // for that name or IP address, signed by the fetcher's authority.
    SslSession accept_client_as(int socket, const std::string& host, int time_ms) const;
    // The authority's certificate, in PEM, for the workers to trust.
    const std::string& authority_pem() const;
    // TLS with the site `host` over `socket`: SNI, the certificate verified and its name or IP
    // address matched against `host`; none when any of it failed within `time_ms`, and then
    // `problem` says why, and `peer_silent` whether not one byte came from the other end.
    SslSession connect_site(int socket, const std::string& host, int time_ms, std::string& problem,
                            bool& peer_silent) const;

    struct CtxFree {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    using Context = std::unique_ptr<SSL_CTX, CtxFree>;

  private:
    FetchTls(Context toward_clients, Context toward_sites,
             std::shared_ptr<const SiteCertificates> sites);

    Context toward_clients_;
    Context toward_sites_;
    std::shared_ptr<const SiteCertificates> sites_;
};

// One end of what the fetcher passes on: a socket, and the TLS session over it when there is
// one. It owns neither. The socket is non-blocking; each call waits with poll for its time.
class Link {
  public:
    explicit Link(int socket, SSL* tls = nullptr) : socket_(socket), tls_(tls) {}

    int socket() const { return socket_; }
    bool plain() const { return tls_ == nullptr; }
    // Adds to `into` up to `most` bytes, waiting at most `time_ms` for them: false at the end of
    // the input, on an error, after the time, or once `peer` (-1 for none) has gone.
    bool receive(std::string& into, std::size_t most, int time_ms, int peer) const;
    // The same into `into`'s first `most` bytes: how many came (0 where receive says false).
    // Over TLS it takes every record that has come, up to `most`, and waits only for the first.
    std::size_t receive_into(char* into, std::size_t most, int time_ms, int peer) const;
    // Sends all of `bytes`; false once the peer is gone or takes nothing for `stall_ms`.
    bool send(std::string_view bytes, int stall_ms) const;
    // Bytes that TLS has read and decrypted already, which poll on the socket does not see.
    bool has_pending() const { return tls_ != nullptr && SSL_pending(tls_) > 0; }
    // Tells a TLS peer that the fetcher ends the session (close_notify), so that an answer that
    // ends with the connection is seen as whole; nothing for a plain socket.
    void end() const;

  private:
    int socket_;
    SSL* tls_;
};

}  // namespace qinglan::service
