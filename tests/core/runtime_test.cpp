// The blocking pool as its callers use it: results handed back on the caller's runtime,
// jobs that throw, and runtimes that end while a job of theirs is still running.

#include "core/blocking.hpp"
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ioerror.hpp"

namespace zerva::core {
namespace {

using namespace std::chrono_literals;

Result<> block_on(bool multi, std::function<Task<Result<>>()> main) {
    return multi ? block_on_multi(std::move(main)) : block_on_single(std::move(main));
}

bool on_runtime_thread(const asio::any_io_executor& ex) {
    auto* io = ex.target<asio::io_context::executor_type>();
    return io && io->running_in_this_thread();
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersRuntime) {
    for (bool multi : {false, true}) {
        SCOPED_TRACE(multi ? "multi" : "single");
        std::thread::id caller, job;
        bool ran = false;
        auto r = block_on(multi, [&]() -> Task<Result<>> {
            auto ex = co_await asio::this_coro::executor;
            caller = std::this_thread::get_id();
            // The job is the runtime's only work while it runs: the runtime must not end.
            int v = co_await run_blocking([&] {
                job = std::this_thread::get_id();
                return 41;
            });
            EXPECT_EQ(v, 41);
            EXPECT_TRUE(on_runtime_thread(ex));
            if (!multi) {
                EXPECT_EQ(std::this_thread::get_id(), caller);
            }
            co_await run_blocking([&] { ran = true; });
            EXPECT_TRUE(on_runtime_thread(ex));
            co_return Result<>{};
        });
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_NE(job, caller);
        EXPECT_TRUE(ran);
    }
}

struct Thrown {
    int code;
};

TEST(RunBlocking, AThrowingJobIsAnErrorValueOrAnExceptionOfTheCaller) {
    auto boom = [] { throw std::runtime_error("disk on fire"); };
    auto r = block_on_single([&]() -> Task<Result<>> {
        // Results whose error can be made from a message get the exception as that error.
        Result<int> general = co_await run_blocking([&]() -> Result<int> {
            boom();
            return 1;
        });
        EXPECT_EQ(general.error().text(), "internal error: disk on fire");
        Result<> unknown = co_await run_blocking([]() -> Result<> { throw Thrown{7}; });
        EXPECT_EQ(unknown.error().text(), "internal error");
        std::expected<int, std::string> text = co_await run_blocking([&]() -> std::expected<int, std::string> {
            boom();
            return 1;
        });
        EXPECT_EQ(text.error(), "internal error: disk on fire");
        std::expected<int, IoError> io = co_await run_blocking([&]() -> std::expected<int, IoError> {
            boom();
            return 1;
        });
        EXPECT_EQ(io.error().text(), "internal error: disk on fire");
        EXPECT_FALSE(io.error().has_os_code());

        // Any other result: the exception reaches the awaiting task.
        auto caught = [](auto job) -> Task<std::string> {
            try {
                co_await run_blocking(std::move(job));
            } catch (const std::runtime_error& e) {
                co_return e.what();
            } catch (const Thrown& t) {
                co_return "thrown " + std::to_string(t.code);
            }
            co_return "nothing thrown";
        };
        EXPECT_EQ(co_await caught(boom), "disk on fire");
        EXPECT_EQ(co_await caught([]() -> int { throw Thrown{3}; }), "thrown 3");
        EXPECT_EQ(co_await caught([]() -> std::expected<int, int> { throw Thrown{4}; }), "thrown 4");

        // The pool's threads outlive the jobs that threw.
        EXPECT_EQ(co_await run_blocking([] { return 5; }), 5);
        co_return Result<>{};
    });
    EXPECT_TRUE(r) << r.error().text();
}

// A command whose body leaves a blocking job running behind it, in every way a body can
// end. The runtime outlasts the job, and the task that waits for the job is dropped with
// its runtime, never resumed on a runtime that is gone.
// The pool's size follows the cores the process may run on (two threads a core, at
// least four), not the machine's.
TEST(BlockingPool, CountsTheCoresTheProcessMayRunOn) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    for (const size_t count : {size_t{1}, size_t{3}}) {
        if (cpus.size() < count) continue;
        cpu_set_t some;
        CPU_ZERO(&some);
        for (size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &some);
        ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
        const size_t threads = blocking_pool_threads();
        ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
        EXPECT_EQ(threads, std::max<size_t>(4, 2 * count)) << count << " cores";
    }
}

TEST(BlockOn, EndsOnlyAfterTheBlockingJobsOfItsRuntime) {
    enum class End { Return, Fail, Throw };
    struct Case {
        const char* name;
        bool multi;
        End end;
        std::string error; // empty: success
    };
    const Case cases[] = {
        {"single, returns", false, End::Return, ""},
        {"single, fails", false, End::Fail, "gave up"},
        {"single, throws", false, End::Throw, "internal error: gave up"},
        {"multi, returns", true, End::Return, ""},
        {"multi, fails", true, End::Fail, "gave up"},
        {"multi, throws", true, End::Throw, "internal error: gave up"},
    };
    struct Dropped {
        std::atomic<bool>& flag;
        ~Dropped() { flag = true; }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 5; ++round) {
            std::atomic<bool> started{false}, finished{false}, dropped{false};
            auto r = block_on(c.multi, [&]() -> Task<Result<>> {
                auto ex = co_await asio::this_coro::executor;
                asio::co_spawn(
                    ex,
                    [&]() -> Task<void> {
                        Dropped guard{dropped};
                        co_await run_blocking([&] {
                            started = true;
                            std::this_thread::sleep_for(5ms);
                            finished = true;
                        });
                    },
                    asio::detached);
                while (!started) co_await asio::post(ex, asio::use_awaitable);
                if (c.end == End::Throw) throw std::runtime_error("gave up");
                if (c.end == End::Fail) co_return fail("gave up");
                co_return Result<>{};
            });
            EXPECT_EQ(r ? "" : r.error().text(), c.error);
            EXPECT_TRUE(finished);
            EXPECT_TRUE(dropped);
        }
    }
}

} // namespace
} // namespace zerva::core
