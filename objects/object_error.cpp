/*
 * Turns object-store errors into text and carries them across the byte-reading interface, which
 * has its own error type. An ObjectError holds one case of a variant, and text and debug each
 * visit it to build the user's message or a structured form. ReadError::from_object wraps such an
 * error so that a reader can return it, and object_error_from_io unwraps it at the far end with
 * its case intact.
 */
#include "objects/object_error.hpp"

#include <cerrno>
#include <cstdio>

#include "core/quote.hpp"

namespace zerva::objects {

namespace {

// Merges several lambdas into one visitor whose call operator is picked by the variant's case. The
// lambdas given to one visit must share a return type, hence the std::string around bare literals.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr std::string_view kMismatchText = "object content does not match its sha256";

std::string quota_text(const ObjectError::Quota& q) {
    constexpr std::string_view advice = "; delete files or move to a plan with more storage, then try again";
    // Without a positive quota the figures would mean nothing, so only the advice is given.
    if (q.quota <= 0)
        return "the workspace's storage is full; delete files or move to a plan with more storage, then try again";
    std::string out = "the workspace's storage is full: " + format_storage_size(q.used) + " of " +
                      format_storage_size(q.quota) + " used";
    if (q.adding > 0) out += ", and this needs " + format_storage_size(q.adding) + " more";
    out += advice;
    return out;
}

} // namespace

// Units step by 1024 and stop at GB, so 2048 GB stays "2048.0 GB". Values under 1024, negatives
// included, print as whole bytes.
std::string format_storage_size(int64_t n) {
    if (n < 1024) return std::to_string(n) + " bytes";
    double x = static_cast<double>(n) / 1024.0;
    const char* unit = "KB";
    if (x >= 1024.0) {
        x /= 1024.0;
        unit = "MB";
        if (x >= 1024.0) {
            x /= 1024.0;
            unit = "GB";
        }
    }
    // printf rounds the exact binary value, ties to even: the rounding the text wants.
    char buf[64];
    // 1280 bytes is exactly 1.25 KB, a tie, and prints as "1.2 KB"; 1536 gives "1.5 KB".
    std::snprintf(buf, sizeof buf, "%.1f %s", x, unit);
    return buf;
}

std::string ObjectError::text() const {
    return std::visit(
        Overloaded{
            [](const NotFound&) { return std::string("object not found"); },
            [](const Mismatch&) { return std::string(kMismatchText); },
            [](const TooLarge& e) {
                return e.detail ? "object too large: " + *e.detail : std::string("object too large");
            },
            [](const AccessDenied& e) { return "object store refused access: " + e.detail; },
            [](const BadId& e) { return "objects: bad id " + core::quote_text(e.id); },
            [](const Quota& e) { return quota_text(e); },
            [](const Unavailable& e) { return "object store unavailable: " + e.detail; },
            [](const Io& e) { return e.error.text(); },
            [](const Other& e) { return e.message; },
        },
        v_);
}

// Strings are quoted here, and an absent TooLarge detail shows as None, distinct from an empty
// one.
std::string ObjectError::debug() const {
    return std::visit(
        Overloaded{
            [](const NotFound&) { return std::string("NotFound"); },
            [](const Mismatch&) { return std::string("Mismatch"); },
            [](const TooLarge& e) {
                return e.detail ? "TooLarge(Some(" + core::quote_text(*e.detail) + "))" : std::string("TooLarge(None)");
            },
            [](const AccessDenied& e) { return "AccessDenied(" + core::quote_text(e.detail) + ")"; },
            [](const BadId& e) { return "BadId(" + core::quote_text(e.id) + ")"; },
            [](const Quota& e) {
                return "Quota { used: " + std::to_string(e.used) + ", quota: " + std::to_string(e.quota) +
                       ", adding: " + std::to_string(e.adding) + " }";
            },
            [](const Unavailable& e) { return "Unavailable(" + core::quote_text(e.detail) + ")"; },
            [](const Io& e) { return "Io(" + e.error.debug() + ")"; },
            [](const Other& e) { return "Other(" + core::quote_text(e.message) + ")"; },
        },
        v_);
}

core::Error object_error_to_general(ObjectError e) { return core::Error(e.text()); }

ReadError ReadError::from_object(ObjectError e) {
    // The text must be taken before the next line moves e away.
    ReadError r(core::IoError::other(e.text()));
    r.object_ = std::make_shared<const ObjectError>(std::move(e));
    return r;
}

// A wrapped object error never counts as interrupted; only a plain I/O error with EINTR does.
bool ReadError::interrupted() const { return !object_ && io_.os_code() == EINTR; }

ObjectError object_error_from_io(const ReadError& e) {
    // Returns a copy, since the ReadError keeps its shared, const original.
    if (const ObjectError* inner = e.object()) return *inner;
    return ObjectError::io(e.io());
}

} // namespace zerva::objects
