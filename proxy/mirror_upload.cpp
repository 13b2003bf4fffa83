/*
 * Runs git's upload-pack on a mirror folder and passes its output to a sink piece by piece. The
 * request body, the output and the error text move through three pipes at the same time, and the
 * exit status is collected after all three are finished. Failures of the sink are kept aside
 * during the copy and looked at after git's own status.
 */
#include "proxy/mirror_upload.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/exec.hpp"

namespace zerva::proxy {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// One buffer of this size is reused for the whole copy. The next read waits until the sink has
// taken the last chunk, so a slow sink holds git back through a full pipe instead of filling
// memory.
constexpr std::size_t kCopyChunk = 65536;

// Copies git's output to the sink as it comes, then flushes it. The first error ends the
// copy and is kept; closing our end then stops git too.
core::Task<void> copy_to_sink(ChildPipe& pipe, ByteSink& sink, std::optional<core::IoError>& failure) {
    std::string chunk(kCopyChunk, '\0');
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        // Bytes are written before the error code is looked at, so data that comes together with
        // an end or an error is not lost.
        if (n > 0) {
            auto written = co_await sink.write(std::string_view(chunk.data(), n));
            if (!written) {
                failure = std::move(written.error());
                break;
            }
        }
        // End of file is the normal end, and the one case in which the sink is flushed.
        if (ec == asio::error::eof) {
            auto flushed = co_await sink.flush();
            if (!flushed) failure = std::move(flushed.error());
            break;
        }
        if (ec) {
            failure = core::IoError::from(ec);
            break;
        }
    }
    pipe.close();
}

} // namespace

core::Task<core::Expected<void, core::IoError>> StringSink::write(std::string_view bytes) {
    // Appends after whatever text the sink was constructed with.
    bytes_.append(bytes);
    co_return core::Expected<void, core::IoError>{};
}

core::Task<core::Expected<void, core::IoError>> StringSink::flush() { co_return core::Expected<void, core::IoError>{}; }

core::Task<core::Expected<void, std::string>> serve_local_upload_pack(const Mirror& mirror,
                                                                      std::optional<std::string_view> body,
                                                                      std::string git_protocol,
                                                                      std::vector<std::string> extra_args,
                                                                      ByteSink& sink) {
    core::Command command = git_program_command(mirror.git);
    command.args = {"upload-pack", "--stateless-rpc"};
    // The extra arguments are options such as --advertise-refs and go before the folder, which
    // upload-pack expects last.
    command.args.insert(command.args.end(), extra_args.begin(), extra_args.end());
    command.args.push_back(mirror.folder);
    EnvPairs env;
    if (!git_protocol.empty()) env.emplace_back("GIT_PROTOCOL", std::move(git_protocol));
    apply_git_env(command, env);
    // An empty body still gets a pipe; only an absent one gets the null device.
    command.in = body ? core::Stdio::pipe : core::Stdio::null;
    command.out = core::Stdio::pipe;
    command.err = core::Stdio::pipe;
    auto child = start_git(command);
    if (!child) co_return std::unexpected("git upload-pack: " + exec_error_text(mirror.git, child.error()) + ": ");

    auto ex = co_await asio::this_coro::executor;
    ChildPipe in = take_pipe(ex, child->stdin_pipe());
    ChildPipe out = take_pipe(ex, child->stdout_pipe());
    ChildPipe err = take_pipe(ex, child->stderr_pipe());
    std::string err_bytes;
    std::optional<core::IoError> copy_failure;
    // The three have to run side by side. If the body were written first, git could block on a
    // full output or error pipe while we block on its input, and neither would go on. copy_to_sink
    // stores its failure instead of throwing, so the error text is still read and the status still
    // collected.
    co_await (write_pipe_all(in, body.value_or(std::string_view())) && copy_to_sink(out, sink, copy_failure) &&
              read_pipe_all(err, err_bytes));
    auto status = co_await child->async_wait();
    if (!status) co_return std::unexpected(status.error().display());
    const std::string git_error = output_text(err_bytes);
    // Git's status comes first: closing the output pipe after a sink error can make git fail as
    // well, and then its status is what gets reported. `copy_failure` is reported when git ended
    // with 0, for instance because its whole output already fitted in the pipe.
    if (!status->success()) co_return std::unexpected("git upload-pack: " + exit_status_text(*status) + ": " + git_error);
    if (copy_failure) co_return std::unexpected("git upload-pack: " + copy_failure->display() + ": " + git_error);
    co_return core::Expected<void, std::string>{};
}

} // namespace zerva::proxy
