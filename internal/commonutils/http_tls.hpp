#pragma once
// The TLS rules every HTTPS exchange of the agent follows: https only (redirects too), the server
// certificate and host name verified, against the roots OpenSSL would use. libcurl reads its
// own built-in bundle and ignores SSL_CERT_FILE and SSL_CERT_DIR; they are honoured here so that
// HTTPS trusts what the gateway connection trusts.

typedef void CURL;

namespace rc::commonutils {

// A new libcurl handle, after libcurl's process-wide set-up, which runs once for the whole
// process whichever task asks first; its connections are close-on-exec. Null when libcurl cannot
// make one.
CURL* NewCurlHandle();
// The roots named by SSL_CERT_FILE and SSL_CERT_DIR, when set.
void UseTrustedRoots(CURL* curl);
// https only, verified, with those roots.
void ApplyHttpsPolicy(CURL* curl);

}  // namespace rc::commonutils
