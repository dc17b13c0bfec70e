/*
 * Parses the operator's Netscape cookie file into Cookie records, refusing the whole file at its
 * first bad line, and matches cookies to requests by domain, path and scheme. CookieJar keeps the
 * last good set behind a shared pointer under mutex_: load() replaces it only after a full parse,
 * reload_if_changed() calls load() only when the file's stat identity differs from seen_, and
 * readers take the pointer through current() so that a reload never changes a set that is being
 * walked. Sites are registrable domains from libpsl, and a site's cookies are hashed so that equal
 * cookies give equal digests.
 */
#include "service/shared/cookie_jar.h"

#include <arpa/inet.h>
#include <libpsl.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>
#include <span>

#include "lookup/hex.h"
#include "service/ascii.h"
#include "service/bounded_file.h"
#include "service/http/http_rules.h"
#include "service/log_line.h"
#include "service/whole_url.h"

namespace qinglan::service {
namespace {

// An operator's file of cookies is small; one much larger is a mistake, not an account.
constexpr std::size_t kMostFileBytes = std::size_t{4} << 20;

// The public suffix list: Debian's file (package publicsuffix) when it is newer than the one
// libpsl was built with.
const psl_ctx_t* public_suffixes() {
    // Chosen once on first use: psl_latest with no file name loads the newest list the system has,
    // and null falls back to the list built into libpsl.
    static const psl_ctx_t* const suffixes = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return suffixes;
}

// ASCII letters only; any other byte passes through as it is.
std::string lower(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
    return lowered;
}

// Plain IPv4 or IPv6 text; a bracketed IPv6 address is not one here, which is why site_of strips
// the brackets first.
bool is_ip_address(const std::string& host) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// Any case: "true", "True" and "TRUE" all give true; anything else is no flag at all.
std::optional<bool> netscape_flag(std::string_view text) {
    if (equals_ignoring_case(text, "TRUE")) {
        return true;
    }
    if (equals_ignoring_case(text, "FALSE")) {
        return false;
    }
    return std::nullopt;
}

// Letters in either case, digits and '.', '-', '_', ':' (the colon lets IPv6 text through); the
// order and length of labels are not checked.
bool is_domain_text(std::string_view domain) {
    return !domain.empty() && std::all_of(domain.begin(), domain.end(), [](char c) {
        const char l = ascii_lower(c);
        return (l >= 'a' && l <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c == ':';
    });
}

// What a Cookie header can carry as it is: visible ASCII and inner spaces, but no ';', which
// would end the cookie, and nothing a header may not hold.
bool is_cookie_value(std::string_view value) {
    return is_header_value(value) && std::all_of(value.begin(), value.end(), [](char c) {
               return c >= 0x20 && c <= 0x7e && c != ';';
           });
}

// Every tab ends a field, so "a\t\tb" gives three fields with an empty one in the middle, and a
// line without a tab gives one field.
std::vector<std::string_view> split_on_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(tab + 1);
    }
}

// One cookie line, or why it is not one.
std::variant<Cookie, std::string> parse_cookie_line(std::string_view line) {
    Cookie cookie;
    // Without this prefix the line would start with '#' and be skipped as a comment.
    constexpr std::string_view kHttpOnly = "#HttpOnly_";
    if (line.starts_with(kHttpOnly)) {
        cookie.http_only = true;
        line.remove_prefix(kHttpOnly.size());
    }
    const std::vector<std::string_view> fields = split_on_tabs(line);
    // Domain, subdomain flag, path, secure flag, expiry, name, value; a value holding a tab makes
    // eight fields and fails.
    if (fields.size() != 7) {
        return std::string("not seven fields separated by tabs");
    }
    std::string_view domain = fields[0];
    // The leading dot is dropped; the second field, not the dot, decides include_subdomains.
    if (domain.starts_with('.')) {
        domain.remove_prefix(1);
    }
    if (!is_domain_text(domain)) {
        return std::string("the domain is not a host name");
    }
    cookie.domain = lower(domain);
    const std::optional<bool> subdomains = netscape_flag(fields[1]);
    const std::optional<bool> secure = netscape_flag(fields[3]);
    if (!subdomains || !secure) {
        return std::string("the flags are not TRUE or FALSE");
    }
    cookie.include_subdomains = *subdomains;
    cookie.secure = *secure;
    if (!fields[2].starts_with('/') || !is_cookie_value(fields[2])) {
        return std::string("the path does not start with / or holds what a header cannot");
    }
    cookie.path = fields[2];
    // Bounded by the largest int64 so that the cast below cannot overflow; 0 stays a session
    // cookie.
    const std::optional<std::uint64_t> expires =
        decimal_at_most(fields[4], std::numeric_limits<std::int64_t>::max());
    if (!expires) {
        return std::string("the expiry is not a number of seconds");
    }
    cookie.expires = static_cast<std::int64_t>(*expires);
    if (fields[5].empty() || !is_header_token(fields[5])) {
        return std::string("the name is not a token");
    }
    cookie.name = fields[5];
    if (!is_cookie_value(fields[6])) {
        return std::string("the value holds what a cookie cannot");
    }
    cookie.value = fields[6];
    // A cookie for every host under a public suffix ("com") would go to every site there.
    if (cookie.include_subdomains && !is_ip_address(cookie.domain) &&
        psl_is_public_suffix2(public_suffixes(), cookie.domain.c_str(),
                              PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0) {
        // Only subdomain cookies are refused here, as a host-only cookie for a suffix goes to that
        // one name alone; PSL_TYPE_NO_STAR_RULE keeps a top-level name absent from the list from
        // counting as a suffix.
        return "the domain is a public suffix (" + cookie.domain + ")";
    }
    return cookie;
}

// "/a" matches "/a" and "/a/b" but not "/ab", and "/a/" matches "/a/b"; indexing at
// cookie_path.size() stays in range because a longer request path starts with it.
bool path_matches(std::string_view cookie_path, std::string_view request_path) {
    if (request_path == cookie_path) {
        return true;
    }
    return request_path.starts_with(cookie_path) &&
           (cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/');
}

std::int64_t seconds_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// An empty string when gmtime_r cannot convert the time.
std::string utc_time(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[32] = "";
    if (gmtime_r(&time, &parts) != nullptr) {
        std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    }
    return text;
}

}  // namespace

// The bool indexes the flag text; a subdomain cookie gets its leading dot back, so
// parse_cookie_line reads this line to the same cookie.
std::string Cookie::netscape_line() const {
    const char* const flag[] = {"FALSE", "TRUE"};
    return std::string(http_only ? "#HttpOnly_" : "") + (include_subdomains ? "." : "") + domain +
           "\t" + flag[include_subdomains] + "\t" + path + "\t" + flag[secure] + "\t" +
           std::to_string(expires) + "\t" + name + "\t" + value;
}

// Lines end at '\n' (a last line may lack one) and lose a trailing '\r'; number counts skipped
// lines too, so an error names the line as an editor shows it.
std::variant<std::vector<Cookie>, std::string> parse_cookie_file(std::string_view text) {
    std::vector<Cookie> cookies;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // A line of only spaces and tabs is blank; a '#' line is a comment unless it is an
        // HttpOnly cookie.
        if (trim_spaces_and_tabs(line).empty() ||
            (line.starts_with('#') && !line.starts_with("#HttpOnly_"))) {
            continue;
        }
        auto parsed = parse_cookie_line(line);
        if (const auto* problem = std::get_if<std::string>(&parsed)) {
            return "line " + std::to_string(number) + ": " + *problem;
        }
        cookies.push_back(std::move(std::get<Cookie>(parsed)));
    }
    return cookies;
}

std::string site_of(std::string_view host) {
    std::string name = lower(host);
    if (name.starts_with('[') && name.ends_with(']')) {
        name = name.substr(1, name.size() - 2);
    }
    while (name.ends_with('.')) {
        name.pop_back();
    }
    if (is_ip_address(name)) {
        return name;
    }
    const char* registrable = psl_registrable_domain(public_suffixes(), name.c_str());
    return registrable != nullptr ? std::string(registrable) : name;
}

bool cookie_matches(const Cookie& cookie, bool https, std::string_view host,
                    std::string_view path) {
    if (cookie.secure && !https) {
        return false;
    }
    // Only the host needs lowering: cookie.domain was lowered when the file was parsed.
    const std::string name = lower(host);
    // A longer name that ends with the domain ends with "." and the domain, or is another name.
    // An IP address has no subdomains, and is none.
    const bool domain_matches =
        name == cookie.domain ||
        (cookie.include_subdomains && !is_ip_address(name) && !is_ip_address(cookie.domain) &&
         name.size() > cookie.domain.size() && name.ends_with(cookie.domain) &&
         name[name.size() - cookie.domain.size() - 1] == '.');
    // An empty path counts as "/". With domain "example.com" and subdomains, "a.example.com"
    // matches (the character before its last 11 is '.') while "badexample.com" does not.
    return domain_matches && path_matches(cookie.path, path.empty() ? "/" : path);
}

// Size and the nanosecond modification time are compared too, so a rewrite in place of the same
// inode still counts as a change.
bool CookieJar::FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

// load() expects mutex_ held, so it is taken although no other thread can see the jar yet.
std::unique_ptr<CookieJar> CookieJar::open(std::string path, std::string& error) {
    std::unique_ptr<CookieJar> jar(new CookieJar(std::move(path)));
    std::lock_guard lock(jar->mutex_);
    if (const std::optional<std::string> problem = jar->load()) {
        error = *problem;
        return nullptr;
    }
    return jar;
}

std::optional<std::string> CookieJar::load() {
    struct stat status {};
    if (::stat(path_.c_str(), &status) != 0) {
        seen_.reset();
        return "the cookie file " + path_ + " cannot be read";
    }
    // Recorded before the read, so that reload_if_changed does not read a file that failed again
    // until it changes.
    seen_ = FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
    std::string unread;
    const std::optional<FileBytes> text =
        read_regular_file(path_, kMostFileBytes, "the cookie file", unread);
    if (!text) {
        return unread;
    }
    // A file cut off at kMostFileBytes is refused rather than parsed in part.
    if (!text->whole) {
        return "the cookie file " + path_ + " is larger than 4 MB";
    }
    auto parsed = parse_cookie_file(text->bytes);
    if (const auto* problem = std::get_if<std::string>(&parsed)) {
        return "the cookie file " + path_ + " does not parse: " + *problem;
    }
    // The set is replaced whole and only after a full parse; a reader still holding the old
    // pointer keeps the old set.
    cookies_ = std::make_shared<const CookieSet>(std::move(std::get<CookieSet>(parsed)));
    return std::nullopt;
}

std::shared_ptr<const CookieJar::CookieSet> CookieJar::current() {
    std::lock_guard lock(mutex_);
    return cookies_;
}

// now stays empty when stat fails, and two empty optionals compare equal, so a file that stays
// missing is not tried again on every call.
void CookieJar::reload_if_changed() {
    std::lock_guard lock(mutex_);
    struct stat status {};
    std::optional<FileIdentity> now;
    if (::stat(path_.c_str(), &status) == 0) {
        now = FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
    }
    if (now == seen_) {
        return;
    }
    if (const std::optional<std::string> problem = load()) {
        // A failure is logged only when its text differs from the last one; the same problem after
        // a later change is not logged again.
        if (*problem != failure_) {
            write_log_line(utc_now() + " cookies=kept reason=\"" + log_text(*problem) +
                           "\": the last good cookies stay in use");
        }
        failure_ = *problem;
        // seen_ takes the identity looked at here, so this failure is not retried until the file
        // changes again.
        seen_ = now;
        return;
    }
    failure_.clear();
    // The count is of every cookie in the file, expired ones included.
    write_log_line(utc_now() + " cookies=reloaded count=" + std::to_string(cookies_->size()));
}

std::string CookieJar::header_for(bool https, std::string_view host, std::string_view target) {
    // The query and fragment are cut before matching: "/a/b?x=1" matches as "/a/b".
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    // One snapshot for the whole walk; it also keeps alive the cookies that matching points into.
    const std::shared_ptr<const CookieSet> cookies = current();
    const std::int64_t now = seconds_now();
    std::vector<const Cookie*> matching;
    for (const Cookie& cookie : *cookies) {
        if (!cookie.expired_at(now) && cookie_matches(cookie, https, host, path)) {
            matching.push_back(&cookie);
        }
    }
    // Longer paths first, as RFC 6265 has user agents send them.
    std::stable_sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
        // The sort is stable, so cookies whose paths are equally long keep the file's order.
        return a->path.size() > b->path.size();
    });
    std::string header;
    for (const Cookie* cookie : matching) {
        // Each cookie goes as "name=value", joined by "; "; no match leaves "".
        header += (header.empty() ? "" : "; ") + cookie->name + "=" + cookie->value;
    }
    return header;
}

CookieJar::ForSite CookieJar::for_site_of_url(std::string_view url) {
    ForSite found;
    const std::optional<WebAddress> address = parse_web_address(url);
    // A URL that does not parse or is not http or https gives an empty site, no cookies and an
    // empty digest.
    if (!address || (address->scheme != "http" && address->scheme != "https")) {
        return found;
    }
    found.site = site_of(address->host);
    const std::int64_t now = seconds_now();
    for (const Cookie& cookie : *current()) {
        if (!cookie.expired_at(now) && site_of(cookie.domain) == found.site) {
            found.cookies.push_back(cookie);
        }
    }
    if (!found.cookies.empty()) {
        std::vector<std::string> lines = found.netscape_lines();
        // Sorted so that the digest depends on which cookies there are, not on their order in the
        // file; an expiry or value change still changes it.
        std::sort(lines.begin(), lines.end());
        std::string all;
        for (const std::string& line : lines) {
            all += line + "\n";
        }
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), digest);
        // The first 16 of SHA-256's 32 bytes, as 32 hex characters.
        found.digest = hex_bytes(std::span(digest, 16));
    }
    return found;
}

nlohmann::json CookieJar::ForSite::for_worker() const {
    nlohmann::json list = nlohmann::json::array();
    for (const Cookie& cookie : cookies) {
        list.push_back({{"domain", cookie.domain},
                        {"include_subdomains", cookie.include_subdomains},
                        {"path", cookie.path},
                        {"secure", cookie.secure},
                        {"expires", cookie.expires},
                        {"name", cookie.name},
                        {"value", cookie.value}});
    }
    return list;
}

std::vector<std::string> CookieJar::ForSite::netscape_lines(bool with_secure) const {
    std::vector<std::string> lines;
    for (const Cookie& cookie : cookies) {
        if (with_secure || !cookie.secure) {
            lines.push_back(cookie.netscape_line());
        }
    }
    return lines;
}

// The snapshot is walked without the lock; only failure_ is read under it.
nlohmann::json CookieJar::summary() {
    const std::shared_ptr<const CookieSet> cookies = current();
    const std::int64_t now = seconds_now();
    std::set<std::string> sites;
    std::optional<std::int64_t> earliest;
    std::size_t live = 0;
    for (const Cookie& cookie : *cookies) {
        if (cookie.expired_at(now)) {
            continue;
        }
        ++live;
        sites.insert(site_of(cookie.domain));
        // Session cookies (expires 0) take no part in the earliest expiry; with no dated cookie it
        // is null.
        if (cookie.expires != 0 && (!earliest || cookie.expires < *earliest)) {
            earliest = cookie.expires;
        }
    }
    // Taken only after the walk, as current() takes the same std::mutex, which cannot be locked
    // twice by one thread.
    std::lock_guard lock(mutex_);
    return {{"sites", sites},
            {"cookies", live},
            {"earliest_expiry", earliest ? nlohmann::json(utc_time(*earliest)) : nlohmann::json()},
            {"file", failure_.empty() ? "read" : "kept the last good cookies: " + failure_}};
}

}  // namespace qinglan::service
