#pragma once
// libpq is loaded on the first connection rather than linked: the library and the
// authentication stack it pulls in (Kerberos, LDAP, SASL, GnuTLS, ...) cost every start
// of the program tens of milliseconds in the dynamic loader, and only the server and the
// store's own tools ever talk to PostgreSQL. The PQ functions the store calls are defined
// in libpq.cpp and forward to the loaded library, so the callers use libpq's own API.

#include <expected>
#include <string>

namespace zerva::store {

// Loads libpq once per process; later calls give the first answer again. The error is
// the loader's own text.
std::expected<void, std::string> load_libpq();

} // namespace zerva::store
