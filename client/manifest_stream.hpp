#pragma once
// A manifest answer read as its bytes arrive, straight into the file records a command
// keeps: a manifest lists every file of a changeset with a signed URL each, megabytes of
// JSON for a large repo, of which a diff or a merge wants a handful of entries.
//
//   ManifestStream stream([&](std::string_view path) { return wanted.contains(path); });
//   while (more) { body += piece; stream.feed(piece); }
//   CO_TRY(Manifest m, stream.finish(body));
//
// The stream takes the answer as the server writes it. Any other shape, and every answer
// it would refuse, is left to the record reader over the whole body, which decides it
// exactly as it decides any answer, its error texts included.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "client/api_records.hpp"
#include "client/errors.hpp"

namespace zerva::client {

// Whether a manifest file, by its path, is kept; an empty filter keeps every file.
using ManifestFilter = std::function<bool(std::string_view path)>;

class ManifestStream {
public:
    explicit ManifestStream(ManifestFilter keep = {});
    ~ManifestStream();
    ManifestStream(const ManifestStream&) = delete;
    ManifestStream& operator=(const ManifestStream&) = delete;

    // The next bytes of the answer.
    void feed(std::string_view bytes);
    // The manifest of the whole answer, `body` being every byte fed.
    ApiResult<Manifest> finish(std::string_view body);
    // Whether the answer was read as it arrived (not left to the record reader).
    bool streamed() const { return streamed_; }

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
    ManifestFilter keep_;
    bool streamed_ = false;
};

} // namespace zerva::client
