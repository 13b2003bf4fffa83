/*
 * Turns the TLS part of a connection's settings into a configuration for the client library. PEM
 * text is cut into sections and decoded, roots are gathered from the operator's file or the
 * system's places, and a client certificate is checked against its key before its paths are passed
 * on. The library takes roots from a file, so system roots are written to a temporary one, which
 * the finished configuration owns and whose removal follows the last owner. Failures come back as
 * texts; a single unusable certificate among the roots is skipped.
 */
#include "store/pg/tls.hpp"

#include "core/base64.hpp"
#include "core/ioerror.hpp"
#include "core/jsontext.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>


namespace zerva::store {

// Owns the path, not an open descriptor: the file is unlinked when the object dies. Copying is
// barred because a second owner would unlink a file still in use.
class TempFile {
public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    ~TempFile() { ::unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

namespace {

// Returns the bytes, or the errno of the open or read that failed. A directory can be opened this
// way but fails at the read, so it counts as unreadable. A read interrupted by a signal is
// repeated.
std::expected<std::string, int> read_whole_file(const std::string& path) {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// An unset variable, an empty one and one that is not valid UTF-8 all give an empty string, so
// callers fall back to their defaults in each case.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || !core::is_valid_utf8(v)) return {};
    return v;
}

// One PEM section (RFC 7468): its label, whether it carried RFC 1421 headers, and its
// decoded body; `malformed` when the body is not base64 or the END line is missing.
struct PemSection {
    // Points into the PEM text given to for_each_pem_section, so it must not outlive that text.
    std::string_view label;
    bool headers = false;
    bool malformed = false;
    std::string der;
};

// Gathers six bits per character and emits a byte whenever eight are there. "QQ==" brings 12 bits:
// the first eight give "A", and the remaining four are dropped. Blanks and line ends are skipped,
// data after a "=" is refused, and out may hold part of the output when this returns false.
bool decode_base64(std::string_view body, std::string& out) {
    uint32_t acc = 0;
    int bits = 0, pad = 0;
    for (unsigned char c : body) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++pad;
            continue;
        }
        if (pad) return false;
        int v = core::base64_value(c);
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return pad <= 2;
}

// Calls fn(section) for each section in order until fn returns false.
template <class F>
void for_each_pem_section(std::string_view pem, F fn) {
    static constexpr std::string_view begin = "-----BEGIN ";
    size_t pos = 0;
    while (pos < pem.size()) {
        size_t b = pem.find(begin, pos);
        if (b == std::string_view::npos) return;
        // A marker counts only at the start of the text or of a line; one found inside a line is
        // stepped over.
        if (b != 0 && pem[b - 1] != '\n') {
            pos = b + begin.size();
            continue;
        }
        size_t label_start = b + begin.size();
        size_t label_end = pem.find("-----", label_start);
        size_t eol = pem.find('\n', label_start);
        // The dashes that close the label must stand on the same line. Otherwise the search
        // resumes just behind this marker, so a later good section is still found.
        if (label_end == std::string_view::npos || (eol != std::string_view::npos && label_end > eol)) {
            pos = label_start;
            continue;
        }
        PemSection sec;
        sec.label = pem.substr(label_start, label_end - label_start);
        size_t body_start = eol == std::string_view::npos ? pem.size() : eol + 1;
        std::string end_line = "-----END " + std::string(sec.label) + "-----";
        size_t e = pem.find(end_line, body_start);
        std::string_view body;
        // Without its END line a section has no known end, so it takes the rest of the text and is
        // the last one reported.
        if (e == std::string_view::npos) {
            sec.malformed = true;
            pos = pem.size();
        } else {
            body = pem.substr(body_start, e - body_start);
            pos = e + end_line.size();
        }
        if (!sec.malformed) {
            // RFC 1421 headers ("Proc-Type: 4,ENCRYPTED") come first, ended by a blank line.
            if (body.find(':') != std::string_view::npos) {
                sec.headers = true;
                // The body is cut at the blank line, whose line ends the decoder skips. With
                // headers but no blank line nothing is left to decode, and the section is reported
                // with an empty der.
                size_t blank = body.find("\n\n");
                if (blank == std::string_view::npos) blank = body.find("\r\n\r\n");
                body = blank == std::string_view::npos ? std::string_view{} : body.substr(blank);
            }
            if (!decode_base64(body, sec.der)) sec.malformed = true;
        }
        if (!fn(sec)) return;
    }
}

// Takes the oldest error in OpenSSL's per-thread queue and empties the rest, so a later call does
// not report leftovers. Callers clear the queue before the operation they want explained.
std::string openssl_reason() {
    unsigned long e = ERR_get_error();
    std::string out;
    if (e) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (const char* r = ERR_reason_error_string(e)) out = r;
        else out = buf;
    }
    ERR_clear_error();
    if (out.empty()) out = "unsupported or malformed data";
    return out;
}

std::string der_to_pem(const std::string& der) {
    const std::string text = core::base64_encode(der);
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    // Lines hold 64 characters, the PEM width: a text of 136 gives lines of 64, 64 and 8.
    for (size_t i = 0; i < text.size(); i += 64) {
        out.append(text, i, 64);
        out += '\n';
    }
    out += "-----END CERTIFICATE-----\n";
    return out;
}

// Writes the roots into a private PEM file for the client library, which reads roots
// only from files.
std::expected<std::shared_ptr<const TempFile>, std::string> write_roots_file(const RootSet& roots) {
    std::string dir = env_text("TMPDIR");
    if (dir.empty()) dir = "/tmp";
    std::string path = dir + "/zerva-pg-roots-XXXXXX";
    // mkstemp replaces the six X in place, so path holds the real name from here on.
    core::UniqueFd fd(::mkstemp(path.data()));
    if (!fd) return std::unexpected("unable to load certificate roots: " + open_error_text(path, errno));
    // Takes ownership before the first write, so that an early return below removes the partly
    // written file.
    auto file = std::make_shared<const TempFile>(path);
    std::string pem;
    for (const auto& der : roots.ders) pem += der_to_pem(der);
    size_t done = 0;
    while (done < pem.size()) {
        // write may accept fewer bytes than asked, so done advances by what was taken and the loop
        // sends the remainder.
        ssize_t n = ::write(fd.get(), pem.data() + done, pem.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            return std::unexpected("unable to load certificate roots: write " + path + ": " + core::io_error_text(core::IoError::os(e)));
        }
        done += static_cast<size_t>(n);
    }
    return file;
}

struct EvpKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

} // namespace

std::string open_error_text(std::string_view path, int errno_value) {
    return "open " + core::lossy_utf8(path) + ": " + core::io_error_text(core::IoError::os(errno_value));
}

// Adds what it can and reports nothing: other labels, broken sections and data OpenSSL cannot
// parse are passed over. Callers learn of a total failure by finding roots empty. The parsed
// certificate serves only as a check; the DER bytes are what is kept, and repeated certificates
// are kept repeatedly.
void add_pem_certs(RootSet& roots, std::string_view pem) {
    for_each_pem_section(pem, [&](const PemSection& sec) {
        if (sec.label != "CERTIFICATE" || sec.malformed || sec.headers) return true;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(sec.der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(sec.der.size()));
        if (!cert) {
            ERR_clear_error();
            return true;
        }
        X509_free(cert);
        roots.ders.push_back(sec.der);
        return true;
    });
}

// Tries bundle files first and turns to directories only if no certificate came from them.
// SSL_CERT_FILE replaces the built-in file list and SSL_CERT_DIR the built-in directories; finding
// nothing at all is an error.
std::expected<RootSet, std::string> load_system_roots() {
    RootSet roots;
    std::vector<std::string> files;
    if (auto f = env_text("SSL_CERT_FILE"); !f.empty()) {
        files.push_back(f);
    } else {
        files = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                 "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
                 "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"};
    }
    for (const auto& f : files) {
        auto bytes = read_whole_file(f);
        if (!bytes) continue;
        add_pem_certs(roots, *bytes);
        break; // the first readable bundle decides, even when it held no certificate
    }
    if (roots.empty()) {
        std::vector<std::string> dirs;
        // The value is a colon-separated list: "/a:/b" gives "/a" and then "/b". An empty entry
        // stays in the list, but it cannot be opened and is skipped below.
        if (auto d = env_text("SSL_CERT_DIR"); !d.empty()) {
            size_t start = 0;
            for (;;) {
                size_t colon = d.find(':', start);
                dirs.push_back(d.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
                if (colon == std::string::npos) break;
                start = colon + 1;
            }
        } else {
            dirs = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
        }
        // Unlike the bundles, the directories are all read and their certificates added together.
        for (const auto& dir : dirs) {
            DIR* dp = ::opendir(dir.c_str());
            if (!dp) continue;
            std::vector<std::string> names;
            for (;;) {
                errno = 0;
                dirent* de = ::readdir(dp);
                if (!de) break;
                std::string_view name = de->d_name;
                if (name == "." || name == "..") continue;
                names.emplace_back(name);
            }
            ::closedir(dp);
            // Every entry is tried whatever its name; subdirectories and unreadable files fail the
            // read and are ignored.
            for (const auto& name : names) {
                auto bytes = read_whole_file(dir + "/" + name);
                if (bytes) add_pem_certs(roots, *bytes);
            }
        }
    }
    if (roots.empty()) return std::unexpected("unable to load system certificate pool: no certificates found");
    return roots;
}

// Built on the first call, which C++ guards against concurrent callers; later calls share the same
// constant object.
std::shared_ptr<const TlsClientConfig> tls_config_without_verification() {
    static const auto config = std::make_shared<const TlsClientConfig>();
    return config;
}

// Works in a fixed order: the root setting, the mode, the client certificate, then the root file
// for the library. A named root file is read before the mode is looked at, so an unreadable one is
// an error even under "disable".
std::expected<TlsSettings, std::string> host_tls_config(const PgSettings& settings) {
    auto get = [&](std::string_view k) -> std::string {
        auto it = settings.find(k);
        return it == settings.end() ? std::string() : it->second;
    };
    std::string sslmode = get("sslmode");
    if (sslmode.empty()) sslmode = "prefer";
    const std::string rootcert = get("sslrootcert");
    const std::string sslcert = get("sslcert");
    const std::string sslkey = get("sslkey");
    const std::string sslsni = get("sslsni");
    const bool direct = get("sslnegotiation") == "direct";
    // Direct negotiation starts with TLS at once and leaves no room for the plain fallback of
    // "prefer". The default was filled in above, so an unset mode is raised to "require" as well.
    if (direct && sslmode == "prefer") sslmode = "require";

    auto config = std::make_shared<TlsClientConfig>();
    TlsSettings out;
    std::shared_ptr<RootSet> file_roots;
    bool system_mode = false;
    // The word "system" selects the system's roots and full verification by itself; sslmode is not
    // consulted in this case.
    if (rootcert == "system") {
        auto roots = load_system_roots();
        if (!roots) return std::unexpected(roots.error());
        out.ssl_mode = SslMode::Require;
        config->verifier = CertVerifier::Full;
        config->roots = std::make_shared<const RootSet>(std::move(*roots));
        system_mode = true;
    } else if (!rootcert.empty()) {
        auto bytes = read_whole_file(rootcert);
        if (!bytes) return std::unexpected("unable to read CA file: " + open_error_text(rootcert, bytes.error()));
        file_roots = std::make_shared<RootSet>();
        add_pem_certs(*file_roots, *bytes);
        if (file_roots->empty()) return std::unexpected("unable to add CA to cert pool");
    }

    if (!system_mode) {
        // Gives the verifying modes their roots: the operator's file if one was named, otherwise
        // the system's. Only the first case sets root_file; leaving it empty makes the end of the
        // function write a file.
        auto system_or_file = [&]() -> std::expected<void, std::string> {
            if (file_roots) {
                config->roots = file_roots;
                config->root_file = rootcert;
                return {};
            }
            auto roots = load_system_roots();
            if (!roots) return std::unexpected(roots.error());
            config->roots = std::make_shared<const RootSet>(std::move(*roots));
            return {};
        };
        if (sslmode == "disable") {
            out.ssl_mode = SslMode::Disable;
        } else if (sslmode == "allow" || sslmode == "prefer") {
            out.ssl_mode = SslMode::Prefer;
        } else if (sslmode == "require") {
            out.ssl_mode = SslMode::Require;
            // With a root file "require" also checks the chain, as libpq does; without one it
            // encrypts and leaves the verifier at its default.
            if (file_roots) {
                config->verifier = CertVerifier::ChainOnly;
                config->roots = file_roots;
                config->root_file = rootcert;
            }
        } else if (sslmode == "verify-ca" || sslmode == "verify-full") {
            out.ssl_mode = SslMode::Require;
            // The two modes differ only here: "verify-ca" checks the chain alone, "verify-full"
            // checks more than the chain.
            config->verifier = sslmode == "verify-ca" ? CertVerifier::ChainOnly : CertVerifier::Full;
            auto r = system_or_file();
            if (!r) return std::unexpected(r.error());
        } else {
            return std::unexpected("sslmode is invalid");
        }
    }

    // Exactly one of the two being empty is an error, whatever the mode.
    if (sslcert.empty() != sslkey.empty()) return std::unexpected(R"(both "sslcert" and "sslkey" are required)");

    if (!sslcert.empty() && out.ssl_mode != SslMode::Disable) {
        auto key_bytes = read_whole_file(sslkey);
        if (!key_bytes) return std::unexpected("unable to read sslkey: " + open_error_text(sslkey, key_bytes.error()));
        std::string key_der;
        bool found = false, bad = false;
        // Stops at the first key section. Sections with other labels, such as parameters before an
        // EC key, are passed over, but a malformed one met before the key fails the whole file. A
        // key labelled "ENCRYPTED PRIVATE KEY" matches none of the labels and ends as not found.
        for_each_pem_section(*key_bytes, [&](const PemSection& sec) {
            if (sec.malformed) {
                bad = true;
                return false;
            }
            if (sec.label == "RSA PRIVATE KEY" || sec.label == "PRIVATE KEY" || sec.label == "EC PRIVATE KEY") {
                // A key section with encryption headers is never usable.
                if (sec.headers) bad = true;
                else key_der = sec.der, found = true;
                return false;
            }
            return true;
        });
        if (bad || !found) return std::unexpected("failed to decode sslkey");
        auto cert_bytes = read_whole_file(sslcert);
        if (!cert_bytes) return std::unexpected("unable to read cert: " + open_error_text(sslcert, cert_bytes.error()));
        std::vector<std::string> chain;
        for_each_pem_section(*cert_bytes, [&](const PemSection& sec) {
            if (sec.label == "CERTIFICATE" && !sec.malformed && !sec.headers) chain.push_back(sec.der);
            return true;
        });
        if (chain.empty())
            return std::unexpected("unable to load cert: tls: failed to find any PEM data in certificate input");

        // Drops errors left by earlier OpenSSL calls, so that openssl_reason() speaks of the
        // parsing below.
        ERR_clear_error();
        const unsigned char* kp = reinterpret_cast<const unsigned char*>(key_der.data());
        std::unique_ptr<EVP_PKEY, EvpKeyFree> key(d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key_der.size())));
        if (!key) return std::unexpected("unable to load cert: " + openssl_reason());
        // The first certificate must be the client's own, since it alone is compared with the key;
        // the others only count towards the chain length.
        const unsigned char* cp = reinterpret_cast<const unsigned char*>(chain[0].data());
        std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &cp, static_cast<long>(chain[0].size())));
        if (!cert) return std::unexpected("unable to load cert: " + openssl_reason());
        if (X509_check_private_key(cert.get(), key.get()) != 1) {
            ERR_clear_error();
            return std::unexpected("unable to load cert: private key does not match public key");
        }
        // Only the paths are handed on; the key and certificate parsed here are freed at the end
        // of this block.
        config->client_cert_file = sslcert;
        config->client_key_file = sslkey;
        config->client_chain_length = chain.size();
    }

    // The client library reads roots from a file: hand it the operator's file, or write
    // the system roots into one of our own.
    if (config->verifier != CertVerifier::AnyCert && config->root_file.empty()) {
        auto file = write_roots_file(*config->roots);
        if (!file) return std::unexpected(file.error());
        config->root_file = (*file)->path();
        // Keeps the temporary file in place as long as the configuration lives; without this owner
        // it would be unlinked at the end of this block, leaving root_file pointing at nothing.
        config->written_roots = std::move(*file);
    }

    // Server name indication is on when unset or "1"; other values turn it off.
    config->sni = sslsni.empty() || sslsni == "1";
    if (direct) config->alpn = {"postgresql"};
    out.config = std::move(config);
    return out;
}

} // namespace zerva::store
