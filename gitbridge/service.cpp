#include "gitbridge/service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>

#include "core/event.hpp"
#include "core/ioerror.hpp"
#include "gitbridge/catfile.hpp"

namespace zerva::gitbridge {

namespace asio = boost::asio;

namespace {

using Descriptor = asio::posix::stream_descriptor;

// Room given to every read of git's standard output.
constexpr std::size_t kReadRoom = 32768;

struct PumpOutcome {
    std::mutex mu;
    bool finished = false;
    core::Result<> result;
};

core::Task<void> pump_task(RequestBody body, core::UniqueFd in, std::shared_ptr<PumpOutcome> outcome) {
    core::Result<> result = co_await pump_request_body(std::move(body), std::move(in));
    std::lock_guard lock(outcome->mu);
    outcome->finished = true;
    outcome->result = std::move(result);
}

core::Task<void> drain_task(Descriptor pipe, std::shared_ptr<DrainBuffer> buffer, std::shared_ptr<core::Event> done) {
    co_await drain_pipe(std::move(pipe), std::move(buffer));
    done->signal();
}

// One git child with its pump and drain, from the start to the verdict.
class ServiceRun {
public:
    ServiceRun(GitServiceJob job, AfterRun after, std::unique_ptr<core::Child> child, asio::any_io_executor ex)
        : job_(std::move(job)), after_(std::move(after)), child_(std::move(child)), ex_(ex),
          out_(ex, child_->stdout_pipe().release()), pump_(std::make_shared<PumpOutcome>()),
          err_(std::make_shared<DrainBuffer>()), drained_(std::make_shared<core::Event>(ex)) {}

    void start(RequestBody body) {
        asio::co_spawn(ex_, pump_task(std::move(body), std::move(child_->stdin_pipe()), pump_), asio::detached);
        asio::co_spawn(ex_, drain_task(Descriptor(ex_, child_->stderr_pipe().release()), err_, drained_),
                       asio::detached);
    }

    // One read of standard output into `piece`: false at its end or on a read error (the
    // error itself is dropped; the exit status judges the run).
    core::Task<bool> read(std::string& piece) {
        piece.resize(kReadRoom);
        auto [ec, n] = co_await out_.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        piece.resize(ec ? 0 : n);
        co_return !piece.empty();
    }

    void began() { output_began_ = true; }
    bool finished() const { return finished_; }
    const asio::any_io_executor& executor() const { return ex_; }

    // Judges the run, logs a failure and runs the after-work; true when the run failed.
    // `abandoned`: nobody reads the output any more, so git is killed first.
    core::Task<bool> finish(bool abandoned) {
        finished_ = true;
        if (abandoned) {
            kill_mark_ = true;
            child_->kill();
        }
        boost::system::error_code ignored;
        out_.close(ignored);
        auto status = co_await child_->async_wait();
        std::optional<std::string> pump_error;
        {
            std::lock_guard lock(pump_->mu);
            if (pump_->finished && !pump_->result) pump_error = pump_->result.error().text();
        }
        // The pump still running is left to end by itself: its next write finds git gone,
        // or the body ends. Its result no longer counts.
        (void)co_await drained_->wait();

        std::optional<std::string> cause;
        if (!status) cause = core::io_error_text(status.error());
        else if (!status->success()) cause = git_exit_status_text(*status);
        else if (pump_error) cause = std::move(pump_error);
        if (cause) {
            std::string stderr_bytes;
            {
                std::lock_guard lock(err_->mu);
                stderr_bytes = err_->bytes;
            }
            const std::string message = git_failure_text(job_.args, *cause, stderr_bytes);
            if (output_began_ || kill_mark_)
                job_.bridge.logger().warn("git service failed mid-stream", {{"path", job_.path}, {"err", message}});
            else
                log_git_request_failure(job_.bridge, job_.method, job_.path, message);
        }
        if (after_) co_await after_();
        co_return cause.has_value();
    }

private:
    GitServiceJob job_;
    AfterRun after_;
    std::unique_ptr<core::Child> child_; // killed and reaped if dropped unwaited
    asio::any_io_executor ex_;
    Descriptor out_;
    std::shared_ptr<PumpOutcome> pump_;
    std::shared_ptr<DrainBuffer> err_;
    std::shared_ptr<core::Event> drained_;
    bool output_began_ = false;
    bool kill_mark_ = false;
    bool finished_ = false;
};

// git's standard output as the answer's body: the first piece, then one read per pull.
class ServiceBody final : public core::http::BodySource {
public:
    ServiceBody(std::shared_ptr<ServiceRun> run, std::string first) : run_(std::move(run)), piece_(std::move(first)) {}

    ~ServiceBody() override {
        if (run_->finished()) return;
        // The client went away mid-answer: git is killed, and the verdict and the
        // after-work still happen, in a task of their own.
        auto run = run_;
        asio::co_spawn(
            run->executor(), [run]() -> core::Task<void> { (void)co_await run->finish(/*abandoned=*/true); },
            asio::detached);
    }

    core::Task<core::Result<std::string_view>> next() override {
        if (first_) {
            first_ = false;
            co_return std::string_view(piece_);
        }
        if (run_->finished()) co_return std::string_view();
        const bool more = co_await run_->read(piece_);
        if (more) co_return std::string_view(piece_);
        const bool failed = co_await run_->finish(/*abandoned=*/false);
        // A failed run cuts the answer short instead of ending it cleanly, so the git
        // client sees a failure rather than a truncated success.
        if (failed) co_return core::fail("git service failed mid-stream");
        co_return std::string_view();
    }

private:
    std::shared_ptr<ServiceRun> run_;
    std::string piece_;
    bool first_ = true;
};

} // namespace

core::Task<FirstOutput> run_git_service(RequestBody body, GitServiceJob job, AfterRun after) {
    std::vector<std::string> extra;
    if (!job.git_protocol.empty()) extra.push_back("GIT_PROTOCOL=" + job.git_protocol);
    const core::Command command{job.bridge.git(), job.args, git_command_env_texts(extra),
                                core::Stdio::pipe, core::Stdio::pipe, core::Stdio::pipe};
    auto started = core::Child::spawn(command);
    if (!started) {
        log_git_request_failure(job.bridge, job.method, job.path,
                                git_failure_text(job.args, core::io_error_text(started.error()), ""));
        if (after) co_await after();
        co_return FirstOutput{nullptr, true};
    }
    auto ex = co_await asio::this_coro::executor;
    auto run = std::make_shared<ServiceRun>(std::move(job), std::move(after),
                                            std::make_unique<core::Child>(std::move(*started)), ex);
    run->start(std::move(body));
    std::string first;
    const bool output = co_await run->read(first);
    if (output) {
        run->began();
        co_return FirstOutput{std::make_unique<ServiceBody>(run, std::move(first)), false};
    }
    const bool failed = co_await run->finish(/*abandoned=*/false);
    co_return FirstOutput{nullptr, failed};
}

} // namespace zerva::gitbridge
