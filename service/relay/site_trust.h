// Which certificate authorities the service trusts for sites, one rule for all its clients: the
// system's store, and the operator's own SSL_CERT_FILE in its place when it is set. OpenSSL's
// default paths, used by the fetcher and by the workers' Python, honour SSL_CERT_FILE; Debian's
// libcurl reads its compiled-in bundle and ignores it, so every libcurl handle the service makes
// is told here.
#pragma once

#include <curl/curl.h>

#include <cstdlib>

namespace qinglan::service {

inline void trust_site_authorities(CURL* handle) {
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
        curl_easy_setopt(handle, CURLOPT_CAINFO, file);
    }
}

}  // namespace qinglan::service
