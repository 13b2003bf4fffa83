#include "core/tls.hpp"

#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <mutex>

namespace zerva::core {

void ensure_tls_provider() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Reads the OpenSSL configuration, which may activate providers of its own
        // (a FIPS set-up, say). Those stay: the default provider is loaded only when
        // nothing is active yet. Its reference is kept for the life of the process, so
        // it is never unloaded under a live TLS context. A failure leaves OpenSSL's own
        // on-demand loading, which reports its errors where TLS is set up.
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        bool any = false;
        OSSL_PROVIDER_do_all(
            nullptr,
            [](OSSL_PROVIDER*, void* found) {
                *static_cast<bool*>(found) = true;
                return 0; // stop at the first
            },
            &any);
        if (!any) (void)OSSL_PROVIDER_try_load(nullptr, "default", 1);
    });
}

} // namespace zerva::core
