#pragma once
// Answering a git client from a mirror: git's own upload-pack in stateless mode on the
// mirror folder, its output streamed to the caller's sink while it runs. It serves the
// ref advertisement (with --advertise-refs and no body) and the protocol-v2 upload-pack
// POST. It takes no lock, touches no marker and counts nothing: the caller holds a
// MirrorUse for the whole run and decides what a failure means.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/ioerror.hpp"
#include "core/runtime.hpp"
#include "proxy/mirror.hpp"

namespace zerva::proxy {

// Where upload-pack's output goes: an asynchronous byte writer of the caller.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual core::Task<core::Expected<void, core::IoError>> write(std::string_view bytes) = 0;
    virtual core::Task<core::Expected<void, core::IoError>> flush() = 0;
};

// A sink that keeps everything in memory.
class StringSink final : public ByteSink {
public:
    explicit StringSink(std::string initial = {}) : bytes_(std::move(initial)) {}
    core::Task<core::Expected<void, core::IoError>> write(std::string_view bytes) override;
    core::Task<core::Expected<void, core::IoError>> flush() override;
    std::string& bytes() { return bytes_; }

private:
    std::string bytes_;
};

// Runs git upload-pack --stateless-rpc <extra_args...> <folder> with the mirror
// environment (and GIT_PROTOCOL when `git_protocol` is not empty), `body` as its input
// (the null device when absent; it must outlive the await), and copies its output to
// `sink`. Success: git exited with 0 and all its output was written and flushed. Dropping
// the run kills git.
core::Task<core::Expected<void, std::string>> serve_local_upload_pack(const Mirror& mirror,
                                                                      std::optional<std::string_view> body,
                                                                      std::string git_protocol,
                                                                      std::vector<std::string> extra_args,
                                                                      ByteSink& sink);

} // namespace zerva::proxy
