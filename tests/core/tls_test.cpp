/*
 * Runs the TLS set-up from eight threads and once more after they are joined, then asks OpenSSL
 * for its default provider and a client context, which must both still be available.
 */
#include "core/tls.hpp"

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zerva::core {
namespace {

TEST(EnsureTlsProvider, OnceFromManyThreadsThenTlsWorks) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { ensure_tls_provider(); });
    for (auto& t : threads) t.join();
    ensure_tls_provider();
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_free(ctx);
}

} // namespace
} // namespace zerva::core
