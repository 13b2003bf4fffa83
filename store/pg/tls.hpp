#pragma once
// TLS settings of the PostgreSQL connections: which TLS mode, which server-certificate
// check, which roots, which client certificate. The TLS itself is spoken by the
// PostgreSQL client library; this module decides what it is told.

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::store {

// Keyword -> value, ordered by the keywords' bytes.
using PgSettings = std::map<std::string, std::string, std::less<>>;

enum class SslMode {
    Disable, // never TLS
    Prefer,  // ask for TLS, continue without it when the server declines
    Require, // ask for TLS, fail when the server declines
};

enum class CertVerifier {
    AnyCert,   // no check of chain or names (the handshake signatures are still checked)
    ChainOnly, // the chain must lead to a root; the host name is not checked
    Full,      // chain, validity and host name
};

// Trust anchors, one DER certificate each.
struct RootSet {
    std::vector<std::string> ders;
    bool empty() const { return ders.empty(); }
    size_t size() const { return ders.size(); }
};

class TempFile; // a file removed when the last holder lets go

struct TlsClientConfig {
    CertVerifier verifier = CertVerifier::AnyCert;
    // The roots of ChainOnly and Full, and the PEM file the client library reads them from
    // (the operator's own file, or one this process wrote from the system roots).
    std::shared_ptr<const RootSet> roots;
    std::string root_file;
    // The client certificate chain and key files, both set or both empty.
    std::string client_cert_file;
    std::string client_key_file;
    size_t client_chain_length = 0;
    bool sni = true;
    std::vector<std::string> alpn; // empty, or {"postgresql"} with direct negotiation
    std::shared_ptr<const TempFile> written_roots;
};

struct TlsSettings {
    SslMode ssl_mode = SslMode::Prefer;
    std::shared_ptr<const TlsClientConfig> config;
};

// The TLS mode and client configuration the settings ask for; the error is one of the
// fixed texts ("sslmode is invalid", "unable to read CA file: ...", ...).
std::expected<TlsSettings, std::string> host_tls_config(const PgSettings& settings);
// For connections that never use TLS (all hosts are socket folders): AnyCert, SNI on.
std::shared_ptr<const TlsClientConfig> tls_config_without_verification();
// The operating system's roots (SSL_CERT_FILE, SSL_CERT_DIR, then the usual bundles and
// folders); "unable to load system certificate pool: no certificates found" when none.
std::expected<RootSet, std::string> load_system_roots();
// Adds every CERTIFICATE section of a PEM text that parses as a certificate.
void add_pem_certs(RootSet& roots, std::string_view pem);
// "open <path>: <error>", the path made valid UTF-8.
std::string open_error_text(std::string_view path, int errno_value);

} // namespace zerva::store
