#pragma once

namespace zerva::core {

// Makes sure OpenSSL has its default cryptographic provider loaded before the first TLS
// connection. Runs once per process; later calls return at once. Cannot fail: a
// provider already in place stays.
void ensure_tls_provider();

} // namespace zerva::core
