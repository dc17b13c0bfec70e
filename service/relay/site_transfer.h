// A transfer from a site through libcurl (a relay's proxied file, a picture), by the service's
// rules, set up in one place for every libcurl user: each connection that it makes, every
// redirect's included, is made by the site connector (site_connector.h), so that it is judged,
// goes through the site's proxy when it has one and is made to the address that was judged; libcurl
// looks up no host itself (it is told to connect to a placeholder address, which the connector's
// socket stands in for), uses no proxy of its own (none from the environment either: a site's
// proxy is --site-proxy's alone), and speaks its own TLS over the connection, verified by the
// service's authorities (site_trust.h), over HTTP/1.1. The heads of the site's answers go to a
// SiteHead as they come, read by Beast's parser, each redirect's and interim answer's starting it
// anew. It is performed wherever its caller runs: in a coroutine on the event loop
// (loop_coroutines.h), each of libcurl's waits suspends that coroutine alone.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "service/relay/relay_headers.h"
#include "service/relay/site_connector.h"

namespace qinglan::service {

class SiteTransfer {
  public:
    // A transfer of `url` (http or https, redirects followed to either) whose connections
    // `connector` makes; it must outlive the transfer. The caller adds what it does with the body
    // and its limits to handle() before it performs it.
    SiteTransfer(const SiteConnector& connector, const std::string& url);
    SiteTransfer(const SiteTransfer&) = delete;
    SiteTransfer& operator=(const SiteTransfer&) = delete;

    // None when libcurl could not make one.
    CURL* handle() const { return curl_.get(); }
    // Runs the transfer to its end and gives how it ended, as curl_easy_perform does. In a
    // coroutine on the event loop, libcurl is driven by its multi-socket API and waits for its
    // sockets and timers with wait_ready, so the loop serves others meanwhile; its callbacks
    // (the caller's body, open_socket) run in the coroutine and may wait in turn. Elsewhere, it
    // is curl_easy_perform itself.
    CURLcode perform();
    // The head of the site's latest answer.
    const SiteHead& head() const { return head_; }
    // Whether a connection was refused because its target is not a public address.
    bool refused_target() const { return failure_ == SiteFailure::private_target; }
    // Whether the transfer, which ended with `result`, failed by the site's proxy: it did not
    // open a tunnel, or it dropped the one it had opened before a byte of an answer came through
    // it (the connection ended or was reset, or TLS's handshake ended), which is logged here.
    bool proxy_failed(CURLcode result) const;

  private:
    struct CurlFree {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };
    struct SlistFree {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };

    static curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
    static std::size_t take_head_line(char* data, std::size_t size, std::size_t count, void* user);
    // The host that libcurl connects to now: each redirect's.
    std::string host_being_fetched() const;

    const SiteConnector& connector_;
    std::unique_ptr<curl_slist, SlistFree> placeholder_;  // before the handle, which uses it
    std::unique_ptr<CURL, CurlFree> curl_;
    SiteHead head_;
    SiteFailure failure_ = SiteFailure::none;  // of the connection made last
    bool tunnelled_ = false;  // the connection made last goes through the site's proxy
    bool answered_ = false;   // a line of a head came since the connection was made
};

}  // namespace qinglan::service
