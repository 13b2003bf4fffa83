#pragma once
// ObjectError: what every object-store operation reports, and ReadError, the I/O error of
// the byte streams that carry object bodies in and out of a store.
//
// A read error may have been made from an ObjectError (a content mismatch found while an
// object is read), so that wherever the bytes are copied the mismatch arrives as itself
// and not as a plain I/O failure: object_error_from_io gives it back unchanged.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "core/ioerror.hpp"

namespace zerva::objects {

class ObjectError {
public:
    struct NotFound {};
    struct Mismatch {};
    struct TooLarge {
        std::optional<std::string> detail;
    };
    struct AccessDenied {
        std::string detail;
    };
    struct BadId {
        std::string id; // the id as it was passed
    };
    struct Quota {
        int64_t used = 0;
        int64_t quota = 0;
        int64_t adding = 0;
    };
    struct Unavailable {
        std::string detail;
    };
    struct Io {
        core::IoError error;
    };
    struct Other {
        std::string message; // the complete message
    };

    using Variant = std::variant<NotFound, Mismatch, TooLarge, AccessDenied, BadId, Quota, Unavailable, Io, Other>;
    // In the order of the variant's alternatives.
    enum class Kind { NotFound, Mismatch, TooLarge, AccessDenied, BadId, Quota, Unavailable, Io, Other };

    static ObjectError not_found() { return ObjectError(NotFound{}); }
    static ObjectError mismatch() { return ObjectError(Mismatch{}); }
    static ObjectError too_large(std::optional<std::string> detail = std::nullopt) {
        return ObjectError(TooLarge{std::move(detail)});
    }
    static ObjectError access_denied(std::string detail) { return ObjectError(AccessDenied{std::move(detail)}); }
    static ObjectError bad_id(std::string id) { return ObjectError(BadId{std::move(id)}); }
    static ObjectError quota(int64_t used, int64_t quota, int64_t adding) {
        return ObjectError(Quota{used, quota, adding});
    }
    static ObjectError unavailable(std::string detail) { return ObjectError(Unavailable{std::move(detail)}); }
    static ObjectError io(core::IoError error) { return ObjectError(Io{std::move(error)}); }
    static ObjectError other(std::string message) { return ObjectError(Other{std::move(message)}); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is(Kind k) const { return kind() == k; }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }
    const Variant& variant() const { return v_; }

    // The display text, as operators and API clients see it.
    std::string text() const;
    // The variant's name and payload, e.g. TooLarge(None), BadId("abc"),
    // Quota { used: 1, quota: 2, adding: 0 }, Io(Os { code: 2, ... }).
    std::string debug() const;
    // The cause: the I/O error of Io, null for every other variant.
    const core::IoError* source() const {
        auto io = std::get_if<Io>(&v_);
        return io ? &io->error : nullptr;
    }

private:
    template <class V>
    explicit ObjectError(V v) : v_(std::move(v)) {}
    Variant v_;
};

template <class T = void>
using ObjectResult = core::Expected<T, ObjectError>;

inline std::unexpected<ObjectError> object_fail(ObjectError e) { return std::unexpected(std::move(e)); }

// The general error of commands and servers, from the display text alone.
core::Error object_error_to_general(ObjectError e);

// A size as the Quota text shows it: "512 bytes", "1.5 KB", "5.0 GB".
std::string format_storage_size(int64_t n);

// The failure of a read from a byte stream: an I/O error, which may carry the
// ObjectError it was made from.
class ReadError {
public:
    // Implicit: any I/O error is a read error.
    ReadError(core::IoError io) : io_(std::move(io)) {}
    // An I/O error (of the invalid-data sort, without an OS code) that carries `e`; its
    // text is e's text.
    static ReadError from_object(ObjectError e);

    const core::IoError& io() const { return io_; }
    // The ObjectError this error was made from, or null.
    const ObjectError* object() const { return object_.get(); }
    // The read was interrupted by a signal and may simply be tried again.
    bool interrupted() const;
    std::string text() const { return io_.text(); }

private:
    core::IoError io_;
    std::shared_ptr<const ObjectError> object_;
};

// The ObjectError a read error was made from, else Io holding the I/O error.
ObjectError object_error_from_io(const ReadError& e);
inline ObjectError object_error_from_io(core::IoError e) { return ObjectError::io(std::move(e)); }

} // namespace zerva::objects
