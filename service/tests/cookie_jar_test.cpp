// Which of the operator's cookies go with a request, and which site a host belongs to: the rules
// that keep an account's cookies at its own site.
#include "service/shared/cookie_jar.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qinglan::service {
namespace {

// Parses a file holding the header line and one cookie line. A parse error is printed with its
// message, and an empty result gives a default Cookie, so the caller's checks fail instead of
// reading past the end.
Cookie only_cookie(const std::string& line) {
    auto parsed = parse_cookie_file("# Netscape HTTP Cookie File\n" + line + "\n");
    EXPECT_TRUE(std::holds_alternative<std::vector<Cookie>>(parsed))
        << std::get<std::string>(parsed);
    const auto& cookies = std::get<std::vector<Cookie>>(parsed);
    return cookies.empty() ? Cookie{} : cookies.front();
}

TEST(CookieJar, ReadsTheNetscapeFormatAsExportToolsWriteIt) {
    // The checks show that the #HttpOnly_ prefix and the leading dot become flags, the domain is
    // lowercased and loses its dot, the trailing carriage return is dropped, and the
    // percent-encoding in the value is kept as it is.
    const Cookie cookie =
        only_cookie("#HttpOnly_.Bilibili.com\tTRUE\t/\tTRUE\t1893456000\tSESSDATA\tab%2Ccd\r");
    EXPECT_EQ(cookie.domain, "bilibili.com");
    EXPECT_TRUE(cookie.include_subdomains);
    EXPECT_TRUE(cookie.secure);
    EXPECT_TRUE(cookie.http_only);
    EXPECT_EQ(cookie.expires, 1893456000);
    EXPECT_EQ(cookie.value, "ab%2Ccd");
    // Writing the cookie back restores the prefix and the dot but keeps the lowercased domain and
    // leaves out the carriage return.
    EXPECT_EQ(cookie.netscape_line(),
              "#HttpOnly_.bilibili.com\tTRUE\t/\tTRUE\t1893456000\tSESSDATA\tab%2Ccd");
    // An empty value is a cookie too.
    EXPECT_EQ(only_cookie("example.com\tFALSE\t/\tFALSE\t0\tflag\t").value, "");
}

TEST(CookieJar, SendsACookieOnlyWhereItsDomainPathAndSchemeMatch) {
    struct Case {
        const char* line;
        bool https;
        const char* host;
        const char* path;
        bool sent;
    };
    // A domain cookie matches its domain and subdomains only at a dot boundary. A host-only cookie
    // matches its host in any case but no subdomain. An IP address takes no subdomains, and a tail
    // of one matches nothing. A secure cookie goes only over https. A path matches itself or what
    // lies below it after a slash, so /docs/ does not match /docs.
    const Case cases[] = {
        {".bilibili.com\tTRUE\t/\tFALSE\t0\ta\t1", false, "www.bilibili.com", "/v", true},
        {".bilibili.com\tTRUE\t/\tFALSE\t0\ta\t1", false, "bilibili.com", "/", true},
        {".bilibili.com\tTRUE\t/\tFALSE\t0\ta\t1", false, "evilbilibili.com", "/", false},
        {".bilibili.com\tTRUE\t/\tFALSE\t0\ta\t1", false, "bilibili.com.evil.net", "/", false},
        {"www.bilibili.com\tFALSE\t/\tFALSE\t0\ta\t1", false, "api.www.bilibili.com", "/", false},
        {"www.bilibili.com\tFALSE\t/\tFALSE\t0\ta\t1", false, "WWW.Bilibili.com", "/", true},
        {"127.0.0.1\tTRUE\t/\tFALSE\t0\ta\t1", false, "1.127.0.0.1", "/", false},
        {"0.1\tTRUE\t/\tFALSE\t0\ta\t1", false, "127.0.0.1", "/", false},
        {"a.com\tFALSE\t/\tTRUE\t0\ta\t1", false, "a.com", "/", false},
        {"a.com\tFALSE\t/\tTRUE\t0\ta\t1", true, "a.com", "/", true},
        {"a.com\tFALSE\t/docs\tFALSE\t0\ta\t1", false, "a.com", "/docs", true},
        {"a.com\tFALSE\t/docs\tFALSE\t0\ta\t1", false, "a.com", "/docs/x", true},
        {"a.com\tFALSE\t/docs\tFALSE\t0\ta\t1", false, "a.com", "/docsy", false},
        {"a.com\tFALSE\t/docs/\tFALSE\t0\ta\t1", false, "a.com", "/docs", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cookie_matches(only_cookie(c.line), c.https, c.host, c.path), c.sent)
            << c.line << " to " << c.host << c.path;
    }
}

// example.co.uk keeps three labels because co.uk is a suffix; case and a trailing dot are dropped,
// an IPv6 address loses its brackets, and a single-label name is its own site.
TEST(CookieJar, NamesTheSiteOfAHostByItsRegistrableDomain) {
    EXPECT_EQ(site_of("www.Bilibili.com"), "bilibili.com");
    EXPECT_EQ(site_of("upos-sz.bilivideo.com"), "bilivideo.com");
    EXPECT_EQ(site_of("a.b.example.co.uk"), "example.co.uk");
    EXPECT_EQ(site_of("v.youku.com."), "youku.com");
    EXPECT_EQ(site_of("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(site_of("[::1]"), "::1");
    EXPECT_EQ(site_of("localhost"), "localhost");
}

// The cookies that a resolve of a page is given are those of its host's site, the host read as
// every other part of the service reads it; a page whose host fetchers read in two ways has none.
TEST(CookieJar, GivesAPageTheCookiesOfItsSiteAlone) {
    // The destructor removes the file when the test ends, after a failed assertion too; path is
    // filled first because mkstemp replaces its XXXXXX in place.
    struct TemporaryFile {
        std::string path = (std::filesystem::temp_directory_path() / "cookies-XXXXXX").string();
        ~TemporaryFile() { std::filesystem::remove(path); }
    } file;
    const int fd = mkstemp(file.path.data());
    ASSERT_GE(fd, 0);
    const std::string text =
        ".bilibili.com\tTRUE\t/\tFALSE\t0\tSESSDATA\t1\na.example.com\tFALSE\t/\tFALSE\t0\ta\t1\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::string error;
    // A null jar leaves the reason in error, which the assertion prints.
    const std::unique_ptr<CookieJar> jar = CookieJar::open(file.path, error);
    ASSERT_TRUE(jar) << error;
    struct Case {
        const char* url;
        const char* site;
        std::size_t cookies;
    };
    // The host is read with its case folded, and the port, user info and a trailing dot are
    // dropped. An IP literal is its own site, and no cookie here is for it. Two @ signs, a
    // backslash before @, a scheme other than http or https, or no scheme at all give no site and
    // no cookies.
    const Case cases[] = {
        {"https://WWW.Bilibili.COM:443/video/BV1?p=2", "bilibili.com", 1},
        {"http://user@space.bilibili.com./x", "bilibili.com", 1},
        {"http://a.example.com", "example.com", 1},
        {"http://[::1]:8080/", "::1", 0},
        {"http://a@b@www.bilibili.com/", "", 0},
        {"http://evil.example\\@www.bilibili.com/", "", 0},
        {"ftp://www.bilibili.com/", "", 0},
        {"www.bilibili.com/video", "", 0},
    };
    for (const Case& c : cases) {
        const CookieJar::ForSite found = jar->for_site_of_url(c.url);
        EXPECT_EQ(found.site, c.site) << c.url;
        EXPECT_EQ(found.cookies.size(), c.cookies) << c.url;
    }
}

TEST(CookieJar, RefusesAFileItCannotUseWithoutShowingAValue) {
    // All but the first line carry the value secret, so the checks below can see that no message
    // echoes a value.
    const char* const bad[] = {
        "a.com\tFALSE\t/\tFALSE\t0\tname",              // six fields
        "a.com\tMAYBE\t/\tFALSE\t0\tname\tsecret",      // a flag
        "a.com\tFALSE\tdocs\tFALSE\t0\tname\tsecret",   // a path
        "a.com\tFALSE\t/\tFALSE\t-1\tname\tsecret",     // an expiry
        "a.com\tFALSE\t/\tFALSE\t0\tna me\tsecret",     // a name
        "a.com\tFALSE\t/\tFALSE\t0\tname\tsec;ret",     // a value
        "a.com\tFALSE\t/\tFALSE\t0\tname\tsecret\x01",  // a value
        ".co.uk\tTRUE\t/\tFALSE\t0\tname\tsecret",      // a public suffix
        "a.com/x\tFALSE\t/\tFALSE\t0\tname\tsecret",    // a domain
    };
    for (const char* line : bad) {
        auto parsed = parse_cookie_file(std::string("# Netscape HTTP Cookie File\n\n") + line);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << line;
        const std::string& problem = std::get<std::string>(parsed);
        EXPECT_TRUE(problem.starts_with("line 3: ")) << problem;
        EXPECT_EQ(problem.find("secret"), std::string::npos) << problem;
    }
}

}  // namespace
}  // namespace qinglan::service
