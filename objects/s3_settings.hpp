#pragma once
// The settings of the S3 bucket store, handed to open_object_store for an objects setting
// of the form s3://bucket/prefix. Every field has a "not given" value, which the store
// replaces with its own default.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/backoff.hpp"

namespace zerva::core {
class Clock;
}
namespace zerva::core::http {
class Client;
}

namespace zerva::objects {

struct S3Settings {
    std::string endpoint;   // base URL of the storage service; required
    std::string region;     // signing region; empty: us-east-1
    std::string access_key; // empty: not given
    std::string secret_key; // empty: not given; never logged or shown
    std::string keys_file;  // file holding both keys; empty: none
    std::optional<std::string> spool_dir;     // folder of upload spool files; none: TMPDIR, else /tmp
    std::chrono::milliseconds retry_delay{0}; // pause before the first retry; zero: 250 ms
    // The HTTP client to send through; none: the store builds its own, which limits the
    // wait for an answer's head to 60 s.
    std::shared_ptr<const core::http::Client> http_client;
    int32_t retries = 0;                      // resends of a failed request; 0: 4, negative: 0
    // The clock the pauses between attempts are waited on; none: the steady clock.
    std::shared_ptr<core::Clock> clock;
    // The random part of those pauses; none: a per-thread generator.
    core::Backoff::Draw jitter;
};

} // namespace zerva::objects
