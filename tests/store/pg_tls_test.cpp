/*
 * Checks how host_tls_config turns connection settings into a TLS mode, a certificate verifier and
 * client credentials, and how system roots are gathered. The fixture makes keys and certificates
 * once with the openssl command line, and the tests share them read-only; no server is involved.
 * Where the result depends on system roots, a ScopedEnv points SSL_CERT_FILE and SSL_CERT_DIR at
 * known files, so the machine's own certificates don't count. Error texts are compared whole, so a
 * change of wording fails here.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "store/pg/tls.hpp"
#include "tests/store/helpers.hpp"
#include "tests/support/process.hpp"

namespace zerva::store {
namespace {

using store::testing::ScopedEnv;
using zerva::testing::read_file;
using zerva::testing::run_process;
using zerva::testing::TempDir;
using zerva::testing::write_file;

// A CA, a client certificate with its key, a key of another pair and an encrypted key.
class TlsFiles : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The order matters: signing needs the CA pair
    // and the request, and the encrypted and combined files are built from the client pair.
    static void SetUpTestSuite() {
        dir_ = new TempDir("zerva-tls");
        auto ssl = [](std::vector<std::string> args) {
            args.insert(args.begin(), "openssl");
            zerva::testing::ProcessOptions o;
            // The bare file names in the commands below resolve inside the temporary folder.
            o.cwd = dir_->path();
            auto r = run_process(args, o);
            ASSERT_EQ(r.status, 0) << r.err;
        };
        // -nodes leaves the key unencrypted, so the signing step can use it without a passphrase.
        ssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
             "-out", "ca.crt", "-days", "2", "-subj", "/CN=test ca", "-addext", "basicConstraints=critical,CA:TRUE"});
        ssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "client.key",
             "-out", "client.csr", "-subj", "/CN=client"});
        ssl({"x509", "-req", "-in", "client.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
             "client.crt", "-days", "2"});
        // Same curve as the client key, so pairing it with client.crt can fail only on the public
        // key, not on the key type.
        ssl({"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", "other.key"});
        // The client's own key behind a passphrase: it would match client.crt, so its rejection
        // comes from the encryption alone.
        ssl({"pkcs8", "-topk8", "-in", "client.key", "-out", "encrypted.key", "-passout", "pass:secret", "-v2", "aes-256-cbc"});
        // The key comes second, so a reader that stopped at the first PEM block would not find it.
        write_file(dir_->path() / "cert-then-key.pem", read_file(dir_->path() / "client.crt") + read_file(dir_->path() / "client.key"));
        // Readable but without a PEM block, which takes another path than a missing file.
        write_file(dir_->path() / "empty.pem", "no certificates here\n");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path(const char* name) { return (dir_->path() / name).string(); }
    // Static because SetUpTestSuite is static and each test gets a fresh fixture object; owned
    // here until TearDownTestSuite.
    static TempDir* dir_;
};
TempDir* TlsFiles::dir_ = nullptr;

TEST_F(TlsFiles, ModesAndVerifiers) {
    ScopedEnv env;
    // Cases that verify without naming a root file load this one, so they too end with exactly one
    // root.
    env.set("SSL_CERT_FILE", path("ca.crt"));
    struct Case {
        PgSettings settings;
        SslMode mode;
        CertVerifier verifier;
    };
    // A root file raises "require" from AnyCert to ChainOnly but leaves "allow" at AnyCert. The
    // root "system" forces Require with Full, whatever sslmode says, even an invalid one. Direct
    // negotiation changes the default from Prefer to Require, while an explicit "allow" stays
    // Prefer.
    const Case cases[] = {
        {{}, SslMode::Prefer, CertVerifier::AnyCert},
        {{{"sslmode", "disable"}}, SslMode::Disable, CertVerifier::AnyCert},
        {{{"sslmode", "allow"}}, SslMode::Prefer, CertVerifier::AnyCert},
        {{{"sslmode", "allow"}, {"sslrootcert", path("ca.crt")}}, SslMode::Prefer, CertVerifier::AnyCert},
        {{{"sslmode", "require"}}, SslMode::Require, CertVerifier::AnyCert},
        {{{"sslmode", "require"}, {"sslrootcert", path("ca.crt")}}, SslMode::Require, CertVerifier::ChainOnly},
        {{{"sslmode", "verify-ca"}}, SslMode::Require, CertVerifier::ChainOnly},
        {{{"sslmode", "verify-full"}, {"sslrootcert", path("ca.crt")}}, SslMode::Require, CertVerifier::Full},
        {{{"sslmode", "disable"}, {"sslrootcert", "system"}}, SslMode::Require, CertVerifier::Full},
        {{{"sslmode", "nonsense"}, {"sslrootcert", "system"}}, SslMode::Require, CertVerifier::Full},
        {{{"sslnegotiation", "direct"}}, SslMode::Require, CertVerifier::AnyCert},
        {{{"sslnegotiation", "direct"}, {"sslmode", "allow"}}, SslMode::Prefer, CertVerifier::AnyCert},
    };
    for (const auto& c : cases) {
        auto tls = host_tls_config(c.settings);
        ASSERT_TRUE(tls) << tls.error();
        EXPECT_EQ(tls->ssl_mode, c.mode);
        EXPECT_EQ(tls->config->verifier, c.verifier);
        if (c.verifier != CertVerifier::AnyCert) {
            ASSERT_TRUE(tls->config->roots);
            EXPECT_EQ(tls->config->roots->size(), 1u);
            EXPECT_TRUE(std::filesystem::exists(tls->config->root_file));
        }
        // Presence of the key is enough, since "direct" is the only value the table uses.
        bool direct = c.settings.count("sslnegotiation") > 0;
        EXPECT_EQ(tls->config->alpn, direct ? std::vector<std::string>{"postgresql"} : std::vector<std::string>{});
    }
}

TEST_F(TlsFiles, ServerNameIndication) {
    // The value is compared as text, not read as a number or boolean: "01" and "true" turn it off,
    // and an empty value counts as on.
    for (auto [value, on] : {std::pair{"1", true}, {"", true}, {"0", false}, {"true", false}, {"01", false}}) {
        auto tls = host_tls_config({{"sslsni", value}});
        ASSERT_TRUE(tls);
        EXPECT_EQ(tls->config->sni, on) << value;
    }
}

TEST_F(TlsFiles, RootFileErrors) {
    EXPECT_EQ(host_tls_config({{"sslrootcert", path("missing.crt")}}).error(),
              "unable to read CA file: open " + path("missing.crt") + ": no such file or directory");
    EXPECT_EQ(host_tls_config({{"sslrootcert", path("empty.pem")}}).error(), "unable to add CA to cert pool");
    // Mode names are case-sensitive.
    EXPECT_EQ(host_tls_config({{"sslmode", "Require"}}).error(), "sslmode is invalid");
}

TEST_F(TlsFiles, ClientCertificate) {
    auto ok = host_tls_config({{"sslcert", path("client.crt")}, {"sslkey", path("cert-then-key.pem")}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->config->client_cert_file, path("client.crt"));
    EXPECT_EQ(ok->config->client_chain_length, 1u);

    // The check that both settings are present comes before any file is read and applies even with
    // sslmode "disable".
    const std::pair<PgSettings, std::string> cases[] = {
        {{{"sslcert", path("client.crt")}}, R"(both "sslcert" and "sslkey" are required)"},
        {{{"sslmode", "disable"}, {"sslkey", path("client.key")}}, R"(both "sslcert" and "sslkey" are required)"},
        {{{"sslcert", path("client.crt")}, {"sslkey", path("nokey")}},
         "unable to read sslkey: open " + path("nokey") + ": no such file or directory"},
        {{{"sslcert", path("client.crt")}, {"sslkey", path("encrypted.key")}}, "failed to decode sslkey"},
        {{{"sslcert", path("client.crt")}, {"sslkey", path("client.crt")}}, "failed to decode sslkey"},
        {{{"sslcert", path("nocert")}, {"sslkey", path("client.key")}},
         "unable to read cert: open " + path("nocert") + ": no such file or directory"},
        {{{"sslcert", path("client.key")}, {"sslkey", path("client.key")}},
         "unable to load cert: tls: failed to find any PEM data in certificate input"},
        {{{"sslcert", path("client.crt")}, {"sslkey", path("other.key")}},
         "unable to load cert: private key does not match public key"},
    };
    for (const auto& [settings, text] : cases) {
        auto tls = host_tls_config(settings);
        ASSERT_FALSE(tls);
        EXPECT_EQ(tls.error(), text);
    }
    // Disabled TLS reads no client file, not even missing ones.
    EXPECT_TRUE(host_tls_config({{"sslmode", "disable"}, {"sslcert", path("nocert")}, {"sslkey", path("nokey")}}));
}

TEST_F(TlsFiles, SystemRoots) {
    ScopedEnv env;
    TempDir certs;
    write_file(certs / "one.pem", read_file(path("ca.crt")));
    // The junk file and the subfolder must be passed over without failing the load or adding to
    // the count.
    write_file(certs / "junk.txt", "junk");
    std::filesystem::create_directory(certs / "sub");

    env.set("SSL_CERT_FILE", path("empty.pem")).set("SSL_CERT_DIR", certs.path().string());
    EXPECT_EQ(load_system_roots().value().size(), 1u); // the readable but empty bundle sends us to the folders

    // The folder list is split at colons; a missing folder and an empty entry ahead of the good
    // one don't end the search.
    env.set("SSL_CERT_FILE", path("missing.pem")).set("SSL_CERT_DIR", "/no/such::" + certs.path().string());
    EXPECT_EQ(load_system_roots().value().size(), 1u);

    // SSL_CERT_FILE still names the missing file, so no source is left, and that is an error, not
    // an empty set.
    env.set("SSL_CERT_DIR", "/no/such");
    EXPECT_EQ(load_system_roots().error(), "unable to load system certificate pool: no certificates found");
    EXPECT_EQ(host_tls_config({{"sslmode", "verify-full"}}).error(),
              "unable to load system certificate pool: no certificates found");

    RootSet roots;
    // Three blocks go in and two are kept, the CA and the client certificate, which counts
    // although it is no CA.
    add_pem_certs(roots, read_file(path("ca.crt")) + "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n" +
                             read_file(path("client.crt")));
    EXPECT_EQ(roots.size(), 2u); // the broken one is dropped, reading goes on
}

} // namespace
} // namespace zerva::store
