// The operator's cookies (--cookies FILE), for the sites whose best formats only a logged-in
// account gets: read from a file in the Netscape format that browsers' export tools and yt-dlp
// write, and read again when the file changes.
//
// This is the one place that reads the file and decides which cookie goes where:
//   - a resolve gets only the cookies of its page's site (its registrable domain, by the public
//     suffix list), so that a hostile page cannot make the worker send another site's cookies;
//   - a relay's request to a site (libcurl, the fetcher for ffmpeg) gets the cookies that match
//     its host, path and scheme (secure ones only over https), added at fetch time, so that no
//     ticket, row or answer ever holds one;
//   - what is shown of them (/healthz, the log) names sites and expiry times, never a value.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qinglan::service {

struct Cookie {
    std::string domain;  // lower case, without a leading dot
    bool include_subdomains = false;
    std::string path;
    bool secure = false;
    bool http_only = false;
    std::int64_t expires = 0;  // seconds since the epoch; 0: a session cookie, which never expires
    std::string name;
    std::string value;

    bool expired_at(std::int64_t now) const { return expires != 0 && expires <= now; }
    // The line that writes it in the Netscape format again (for libcurl's cookie engine).
    std::string netscape_line() const;
};

// The cookies of a file in the Netscape format, or what is wrong with it: the line's number and
// why, never a cookie's value. Comments and blank lines are skipped ("#HttpOnly_" starts a
// cookie, not a comment).
std::variant<std::vector<Cookie>, std::string> parse_cookie_file(std::string_view text);

// The site a host belongs to: its registrable domain ("www.bilibili.com" -> "bilibili.com",
// "a.example.co.uk" -> "example.co.uk"), or the host itself for an IP address or a name that has
// none (a public suffix, "localhost"). Lower case, IPv6 without brackets.
std::string site_of(std::string_view host);

// Whether `cookie` goes with a request to `host` and `path` (RFC 6265: domain, path, secure).
bool cookie_matches(const Cookie& cookie, bool https, std::string_view host, std::string_view path);

class CookieJar {
  public:
    // The jar of `path`, or nothing with `error` set when the file cannot be read or parsed.
    static std::unique_ptr<CookieJar> open(std::string path, std::string& error);

    // The value of a Cookie header for a request ("a=1; b=2"), or "" when no cookie goes with it.
    // `target`: the request's path, with its query or without.
    std::string header_for(bool https, std::string_view host, std::string_view target);

    // The cookies of the site of `url`'s host that have not expired: what a resolve of the page
    // is given, as the worker takes them ({"domain", "include_subdomains", "path", "secure",
    // "expires", "name", "value"}), and the site itself.
    struct ForSite {
        std::string site;
        std::vector<Cookie> cookies;
        // A digest of those cookies (hex), "" when there are none: kept pages of a resolve with
        // cookies are kept under a key of their own. Every instance with the same file agrees.
        std::string digest;
        nlohmann::json for_worker() const;
        // Netscape lines, one for each cookie (libcurl's CURLOPT_COOKIELIST takes them); the
        // secure ones only `with_secure`: libcurl would send them over http to loopback too.
        std::vector<std::string> netscape_lines(bool with_secure = true) const;
    };
    ForSite for_site_of_url(std::string_view url);

    // What /healthz says: the sites that have cookies, the earliest expiry, and whether the
    // last reading of the file failed. No value.
    nlohmann::json summary();

    // Reads the file again when it changed since it was last read (cookie_watch.h calls it as
    // the file changes); the last good set stays when it cannot be read or parsed, and the
    // failure is logged once for each change. The jar's readers never look at the file.
    void reload_if_changed();

  private:
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        bool operator==(const FileIdentity& other) const;
    };
    using CookieSet = std::vector<Cookie>;

    explicit CookieJar(std::string path) : path_(std::move(path)) {}
    // The cookies as the file held them when it was last read well.
    std::shared_ptr<const CookieSet> current();
    // Reads the file; an error text when it cannot be read or parsed. Under `mutex_`.
    std::optional<std::string> load();

    std::string path_;
    std::mutex mutex_;
    std::shared_ptr<const CookieSet> cookies_;
    std::optional<FileIdentity> seen_;  // of the file as last read (or last failed to read)
    std::string failure_;               // why the last reading failed; "" when it did not
};

}  // namespace qinglan::service
