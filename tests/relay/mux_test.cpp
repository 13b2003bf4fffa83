// The multiplexer over a real WebSocket pair on loopback.

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

#include "relay/internal/mux/mux.hpp"
#include "tests/relay/relay_support.hpp"

namespace relay::testing {
namespace {

using mux::Session;
using mux::Settings;
using mux::Stream;

// Reads until the stream's end; the bytes and the error that ended it.
asio::awaitable<std::pair<std::string, boost::system::error_code>> read_all(Stream& s) {
    std::string out;
    char buf[8192];
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        out.append(buf, n);
        if (ec) co_return std::pair{out, ec};
    }
}

// Lets every handler that is ready run (the manual clock's wake-ups among them).
asio::awaitable<void> settle() {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Waits until `done` holds (the test's own time limit bounds it).
template <class Pred>
asio::awaitable<void> until(Pred done) {
    while (!done()) co_await sleep_for(1ms);
}

// The error of a one-byte read (for streams that must fail).
asio::awaitable<boost::system::error_code> read_error(Stream& s) {
    char c;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

struct Tunnel {
    std::shared_ptr<Session> client;
    std::shared_ptr<Session> server;
    // Both ends, at once: streams still open hold their session until it is closed.
    void close() {
        client->close();
        server->close();
    }
};

asio::awaitable<Tunnel> tunnel(Settings client_settings = {}, Settings server_settings = {}) {
    auto pair = co_await ws_pair();
    co_return Tunnel{Session::client(pair.client, client_settings), Session::server(pair.server, server_settings)};
}

// Accepts streams and echoes each back, ending its side when the peer ends.
asio::awaitable<void> echo_server(std::shared_ptr<Session> server) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto stream = co_await server->accept();
        if (!stream) co_return;
        asio::co_spawn(ex, [s = *stream]() -> asio::awaitable<void> {
            char buf[4096];
            for (;;) {
                auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                if (n) co_await asio::async_write(*s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
                if (ec) break;
            }
            s->close_write();
        }, asio::detached);
    }
}

TEST(RelayMux, ManyStreamsAtOnceEachGetsItsOwnBytes) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto t = co_await tunnel();
        asio::co_spawn(ex, echo_server(t.server), asio::detached);
        constexpr int kStreams = 40;
        int done = 0;
        int good = 0;
        for (int i = 0; i < kStreams; ++i) {
            asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
                auto s = t.client->open();
                if (!s) co_return;
                // Larger than one window, so every stream waits for its updates.
                std::string payload(300 * 1024 + i, static_cast<char>('a' + i % 26));
                auto reader = read_all(**s);
                auto writer = [&]() -> asio::awaitable<void> {
                    co_await asio::async_write(**s, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
                    (*s)->close_write();
                };
                using namespace asio::experimental::awaitable_operators;
                auto both = std::move(reader) && writer();
                auto [got, ec] = co_await std::move(both);
                if (got == payload && ec == asio::error::eof) ++good;
                ++done;
            }, asio::detached);
        }
        while (done < kStreams) co_await sleep_for(10ms);
        EXPECT_EQ(good, kStreams);
        co_await until([&] { return t.client->stream_count() == 0 && t.server->stream_count() == 0; });
        EXPECT_EQ(t.client->stream_count(), 0u); // both sides ended: nothing left behind
        EXPECT_EQ(t.server->stream_count(), 0u);
        t.close();
    }());
}

TEST(RelayMux, WriterStopsAtTheWindowUntilTheReaderReads) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto t = co_await tunnel();
        auto s = t.client->open();
        EXPECT_TRUE(s);
        std::size_t written = 0;
        bool finished = false;
        std::string payload(1024 * 1024, 'x');
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            while (written < payload.size()) {
                auto [ec, n] = co_await (*s)->async_write_some(asio::buffer(payload.data() + written, payload.size() - written),
                                                                asio::as_tuple(asio::use_awaitable));
                if (ec) break;
                written += n;
            }
            (*s)->close_write();
            finished = true;
        }, asio::detached);
        auto accepted = co_await t.server->accept();
        EXPECT_TRUE(accepted);
        co_await until([&] { return written >= 256u * 1024; });
        // Whatever the writer was let write has gone out to the connection, and every
        // handler ready since has run: a writer past the window would show it now.
        co_await until([&] { return t.client->queued() == 0; });
        co_await settle();
        EXPECT_EQ(written, 256u * 1024) << "a stream sends one window ahead of its reader";
        EXPECT_FALSE(finished);
        auto [got, ec] = co_await read_all(**accepted);
        EXPECT_EQ(got.size(), payload.size());
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_TRUE(finished);
        t.close();
    }());
}

// A data frame's payload reaches the reader while the rest of the frame is still on
// the way, and the frames of one message reach it in one read, the end after them.
TEST(RelayMux, ReaderGetsAFrameAsItArrivesAndAMessageInOneRead) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        auto pair = co_await ws_pair();
        auto server = Session::server(pair.server);
        auto frame = [](mux::FrameType type, std::uint16_t flags, std::uint32_t length) {
            auto h = mux::encode_header({0, type, flags, 1, length});
            return std::string(h.data(), h.size());
        };
        auto read = [&](Stream& s) -> asio::awaitable<std::pair<std::string, boost::system::error_code>> {
            char buf[64];
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            co_return std::pair{std::string(buf, n), ec};
        };
        EXPECT_TRUE(co_await pair.client->write(frame(mux::FrameType::data, mux::kSyn, 10) + "hello"));
        auto stream = co_await server->accept();
        EXPECT_TRUE(stream);
        if (!stream) co_return;
        auto first = co_await read(**stream);
        EXPECT_EQ(first.first, "hello");
        EXPECT_FALSE(first.second);
        EXPECT_TRUE(co_await pair.client->write("world" + frame(mux::FrameType::data, 0, 2) + "!!" +
                                                frame(mux::FrameType::window_update, mux::kFin, 0)));
        auto second = co_await read(**stream);
        EXPECT_EQ(second.first, "world!!");
        EXPECT_FALSE(second.second);
        auto end = co_await read(**stream);
        EXPECT_EQ(end.first, "");
        EXPECT_EQ(end.second, asio::error::eof);
        server->close();
        pair.client->close();
    }(), 5s);
}

TEST(RelayMux, HalfCloseLetsTheOtherSideAnswer) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        auto t = co_await tunnel();
        auto s = t.client->open();
        EXPECT_TRUE(s);
        co_await asio::async_write(**s, asio::buffer(std::string_view("ping")), asio::use_awaitable);
        (*s)->close_write();
        auto peer = co_await t.server->accept();
        EXPECT_TRUE(peer);
        auto [asked, ec1] = co_await read_all(**peer);
        EXPECT_EQ(asked, "ping");
        EXPECT_EQ(ec1, asio::error::eof);
        // Our side ended; the peer still writes and we still read.
        co_await asio::async_write(**peer, asio::buffer(std::string_view("pong")), asio::use_awaitable);
        (*peer)->close_write();
        auto [answer, ec2] = co_await read_all(**s);
        EXPECT_EQ(answer, "pong");
        EXPECT_EQ(ec2, asio::error::eof);
        auto [ec3, late] = co_await (*s)->async_write_some(asio::buffer(std::string_view("x")), asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec3, asio::error::broken_pipe);
        co_await until([&] { return t.client->stream_count() == 0 && t.server->stream_count() == 0; });
        EXPECT_EQ(t.client->stream_count(), 0u);
        EXPECT_EQ(t.server->stream_count(), 0u);
        t.close();
    }());
}

// A peer that reads the connection and never answers anything.
asio::awaitable<void> mute_peer(std::shared_ptr<wsnet::Conn> conn) {
    char buf[4096];
    for (;;) {
        auto r = co_await conn->read(asio::buffer(buf));
        if (!r) co_return;
    }
}

std::size_t waits_of(const ManualClock& clock, std::chrono::nanoseconds d) {
    return static_cast<std::size_t>(std::count(clock.requested.begin(), clock.requested.end(), d));
}

// The multiplexer's waits on `clock`, with a ping every 30 seconds and 10 for its
// answer (and for each write), so that each wait is told apart by its length.
Settings steered(std::shared_ptr<ManualClock> clock, bool keep_alive = true) {
    Settings s;
    s.clock = std::move(clock);
    s.keep_alive = keep_alive;
    s.keep_alive_interval = 30s;
    s.write_timeout = 10s;
    return s;
}

TEST(RelayMux, KeepAliveEndsTunnelWhosePeerIsSilentAndKeepsALiveOne) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto pair = co_await ws_pair();
        auto mute = pair.server;
        asio::co_spawn(ex, mute_peer(mute), asio::detached);
        auto clock = std::make_shared<ManualClock>();
        auto session = Session::client(pair.client, steered(clock));
        co_await until([&] { return clock->sleeping() == 1; }); // the first tick
        clock->advance(30s);
        // The ping is written (its watchdog is done) and only the wait for its answer is left.
        co_await until([&] { return clock->requested.size() == 3 && clock->sleeping() == 1; });
        EXPECT_EQ(waits_of(*clock, 10s), 2u);
        clock->advance(10s - 1ms);
        co_await settle();
        EXPECT_FALSE(session->closed());
        clock->advance(1ms);
        co_await session->wait_closed();
        EXPECT_EQ(session->error().text, "keepalive timeout");

        // Answered pings keep a tunnel up: each end's next tick is set once its answer is in.
        auto live_clock = std::make_shared<ManualClock>();
        auto live = co_await tunnel(steered(live_clock), steered(live_clock));
        co_await until([&] { return waits_of(*live_clock, 30s) == 2; });
        for (std::size_t round = 1; round <= 3; ++round) {
            live_clock->advance(30s);
            co_await until([&] { return waits_of(*live_clock, 30s) == 2 + 2 * round && live_clock->sleeping() == 2; });
            EXPECT_FALSE(live.client->closed());
            EXPECT_FALSE(live.server->closed());
        }
        live_clock->advance(10s); // where an unanswered ping would have ended it
        co_await settle();
        EXPECT_FALSE(live.client->closed());
        EXPECT_FALSE(live.server->closed());
        live.client->close();
        auto accepted = co_await live.server->accept(); // the peer's end shows as the end of data
        EXPECT_FALSE(accepted);
        EXPECT_EQ(accepted ? ErrorKind::other : accepted.error().kind, ErrorKind::eof);
        mute->close();
    }());
}

TEST(RelayMux, UnacknowledgedOpenEndsTheTunnel) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto pair = co_await ws_pair();
        auto mute = pair.server;
        asio::co_spawn(ex, mute_peer(mute), asio::detached);
        auto clock = std::make_shared<ManualClock>();
        Settings s = steered(clock, /*keep_alive=*/false);
        s.open_timeout = 75s;
        auto session = Session::client(pair.client, s);
        auto stream = session->open();
        EXPECT_TRUE(stream);
        // The open is written: only the wait for its acknowledgement is left.
        co_await until([&] { return clock->requested.size() == 2 && clock->sleeping() == 1; });
        EXPECT_EQ(waits_of(*clock, 75s), 1u);
        clock->advance(75s - 1ms);
        co_await settle();
        EXPECT_FALSE(session->closed());
        clock->advance(1ms);
        co_await session->wait_closed();
        EXPECT_EQ(session->error().text, "stream open timeout");
        auto ec = co_await read_error(*(*stream));
        EXPECT_EQ(ec, asio::error::connection_aborted);
        mute->close();
    }());
}

TEST(RelayMux, HalfClosedStreamIsResetWhenThePeerNeverCloses) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        auto clock = std::make_shared<ManualClock>();
        Settings s = steered(clock, /*keep_alive=*/false);
        s.close_timeout = 300s;
        auto t = co_await tunnel(s, {});
        auto stream = t.client->open();
        EXPECT_TRUE(stream);
        (*stream)->close_write();
        auto peer = co_await t.server->accept();
        EXPECT_TRUE(peer);
        // The peer's end of data is there at once; the reset comes with the time-out.
        auto ec = co_await read_error(**peer);
        EXPECT_EQ(ec, asio::error::eof);
        // Acknowledged and written: only the wait for the peer's end is left.
        co_await until([&] { return waits_of(*clock, 300s) == 1 && clock->sleeping() == 1; });
        clock->advance(300s - 1ms);
        co_await settle();
        EXPECT_EQ(t.client->stream_count(), 1u);
        clock->advance(1ms);
        for (int i = 0; i < 500 && ec == asio::error::eof; ++i) {
            co_await sleep_for(10ms);
            ec = co_await read_error(**peer);
        }
        EXPECT_EQ(ec, asio::error::connection_reset);
        EXPECT_FALSE(t.client->closed()) << "only the stream is reset, not the tunnel";
        EXPECT_EQ(t.client->stream_count(), 0u);
        t.close();
    }());
}

TEST(RelayMux, StreamsBeyondTheAcceptBacklogAreRefused) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        Settings s;
        s.accept_backlog = 2;
        auto t = co_await tunnel({}, s);
        std::vector<std::shared_ptr<Stream>> opened;
        for (int i = 0; i < 3; ++i) {
            auto st = t.client->open();
            EXPECT_TRUE(st);
            if (st) opened.push_back(*st);
        }
        auto ec = co_await read_error(*opened[2]);
        EXPECT_EQ(ec, asio::error::connection_reset);
        auto first = co_await t.server->accept();
        EXPECT_TRUE(first);
        EXPECT_EQ(first ? (*first)->id() : 0u, 1u);
        t.close();
    }());
}

TEST(RelayMux, ReadDeadlineFailsAPendingRead) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto clock = std::make_shared<ManualClock>();
        auto t = co_await tunnel(steered(clock, /*keep_alive=*/false), {});
        auto stream = t.client->open();
        EXPECT_TRUE(stream);
        (*stream)->set_read_deadline(clock->now() + 30s);
        std::optional<boost::system::error_code> got;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { got = co_await read_error(*(*stream)); }, asio::detached);
        co_await until([&] { return waits_of(*clock, 30s) == 1; });
        clock->advance(30s - 1ms);
        co_await settle();
        EXPECT_FALSE(got);
        clock->advance(1ms);
        co_await until([&] { return got.has_value(); });
        EXPECT_EQ(*got, asio::error::timed_out);
        t.close();
    }());
}

// A transport that holds every write until `release`, records what was written, and
// reads what `feed` gives.
class HeldTransport final : public mux::Transport {
public:
    explicit HeldTransport(asio::any_io_executor ex) : ex_(ex), wake_(ex), gate_(ex) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        gate_.expires_at(asio::steady_timer::time_point::max());
    }
    asio::any_io_executor executor() override { return ex_; }
    asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer buffer) override {
        while (in_.empty() && !closed_) co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (in_.empty()) co_return fail("closed");
        std::size_t n = asio::buffer_copy(buffer, asio::buffer(in_));
        in_.erase(0, n);
        co_return n;
    }
    asio::awaitable<Result<void>> write(std::span<const asio::const_buffer> buffers) override {
        ++writes_started;
        while (!released_ && !closed_) co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (closed_) co_return fail("closed");
        for (const auto& b : buffers) written.append(static_cast<const char*>(b.data()), b.size());
        co_return Result<void>{};
    }
    void close() override {
        closed_ = true;
        wake_.cancel();
        gate_.cancel();
    }
    void feed(std::string bytes) {
        in_ += bytes;
        wake_.cancel();
    }
    void release() {
        released_ = true;
        gate_.cancel();
    }
    // Bytes fed and not yet read.
    std::size_t unread() const { return in_.size(); }
    int writes_started = 0;
    std::string written;

private:
    asio::any_io_executor ex_;
    asio::steady_timer wake_, gate_;
    std::string in_;
    bool released_ = false, closed_ = false;
};

// The frames in `bytes`, payloads skipped.
std::vector<mux::Header> frames_of(const std::string& bytes) {
    std::vector<mux::Header> out;
    for (std::size_t at = 0; at + mux::kHeaderSize <= bytes.size();) {
        auto h = mux::decode_header(bytes.data() + at);
        out.push_back(h);
        at += mux::kHeaderSize + (h.type == mux::FrameType::data ? h.length : 0);
    }
    return out;
}

// A window update (and an opening) queued behind data goes out ahead of it; data keeps
// its order, and a stream's end stays behind its data.
TEST(RelayMux, WindowUpdateOvertakesQueuedDataButNotAStreamsEnd) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto transport = std::make_shared<HeldTransport>(ex);
        Settings settings;
        settings.keep_alive = false;
        auto session = Session::client(transport, settings);
        auto one = session->open(); // its opening is the write held in progress
        EXPECT_TRUE(one);
        if (!one) co_return;
        co_await until([&] { return transport->writes_started == 1; });
        std::size_t done = 0;
        auto count = [&](boost::system::error_code, std::size_t) { ++done; };
        (*one)->async_write_some(asio::buffer("first", 5), count);
        auto three = session->open();
        EXPECT_TRUE(three);
        if (!three) co_return;
        (*three)->async_write_some(asio::buffer("third", 5), count);
        (*one)->close_write();
        // The peer acknowledges stream 1 and sends it a frame, which its reader takes:
        // its window comes back while the data above still waits.
        auto frame = [](mux::FrameType type, std::uint16_t flags, std::uint32_t length) {
            auto h = mux::encode_header({0, type, flags, 1, length});
            return std::string(h.data(), h.size());
        };
        transport->feed(frame(mux::FrameType::window_update, mux::kAck, 0) + frame(mux::FrameType::data, 0, 8192) +
                        std::string(8192, 'p'));
        std::vector<char> buf(8192);
        std::size_t got = 0;
        while (got < buf.size()) {
            auto [ec, n] = co_await (*one)->async_read_some(asio::buffer(buf.data() + got, buf.size() - got),
                                                             asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            got += n;
        }
        EXPECT_EQ(got, buf.size());
        co_await settle();
        transport->release();
        co_await until([&] { return done == 2; });
        co_await settle();
        auto frames = frames_of(transport->written);
        struct Want {
            mux::FrameType type;
            std::uint16_t flags;
            std::uint32_t id;
            std::uint32_t length;
        };
        const Want want[] = {
            {mux::FrameType::window_update, mux::kSyn, 1, 0},  // the write held
            {mux::FrameType::window_update, mux::kSyn, 3, 0},  // an opening goes early
            {mux::FrameType::window_update, 0, 1, 8192},       // and so does the window
            {mux::FrameType::data, 0, 1, 5},                   // data in the order written
            {mux::FrameType::data, 0, 3, 5},
            {mux::FrameType::window_update, mux::kFin, 1, 0},  // the end behind its data
        };
        EXPECT_EQ(frames.size(), std::size(want));
        for (std::size_t i = 0; i < std::min(frames.size(), std::size(want)); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(frames[i].type, want[i].type);
            EXPECT_EQ(frames[i].flags, want[i].flags);
            EXPECT_EQ(frames[i].stream_id, want[i].id);
            EXPECT_EQ(frames[i].length, want[i].length);
        }
        session->close();
    }(), 5s);
}

// A peer that sends a flood of frames and never reads (its transport takes no write):
// the session owes it at most its limit of answers, reads nothing more until they are
// taken, and the write timeout ends it; the window a closed stream gives back waits as
// one update however many frames it comes from. Both ends alike.
TEST(RelayMux, FloodFromAPeerThatNeverReadsStaysWithinItsBound) {
    enum class Flood { pings, opens, data_to_a_closed_stream };
    struct Case {
        const char* name;
        bool client;
        Flood flood;
        bool held;             // reading waits for the peer
        std::size_t max_queued;
        std::size_t streams;   // left open before the end
        const char* end;       // the error that ends the session
    };
    const Settings defaults;
    const std::string not_reading = "mux: peer is not reading: " + std::to_string(defaults.answer_limit) + " answers owed";
    const Case cases[] = {
        {"pings to the client end", true, Flood::pings, true, defaults.answer_limit, 0, not_reading.c_str()},
        {"pings to the server end", false, Flood::pings, true, defaults.answer_limit, 0, not_reading.c_str()},
        {"opens to the client end", true, Flood::opens, true, defaults.answer_limit, defaults.accept_backlog, not_reading.c_str()},
        {"opens to the server end", false, Flood::opens, true, defaults.answer_limit, defaults.accept_backlog, not_reading.c_str()},
        // Its opening (being written), its end and one update.
        {"data to a closed stream of the client end", true, Flood::data_to_a_closed_stream, false, 3, 1, "connection write timeout"},
        {"data to a closed stream of the server end", false, Flood::data_to_a_closed_stream, false, 3, 1, "connection write timeout"},
    };
    constexpr std::uint32_t kFrames = 50'000; // several reads' worth
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        run_void(io, [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto transport = std::make_shared<HeldTransport>(ex);
            auto clock = std::make_shared<ManualClock>();
            Settings s = steered(clock, /*keep_alive=*/false);
            auto session = c.client ? Session::client(transport, s) : Session::server(transport, s);
            auto frame = [](mux::FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
                auto h = mux::encode_header({0, type, flags, id, length});
                return std::string(h.data(), h.size());
            };
            std::string flood;
            std::uint32_t peer_id = c.client ? 2 : 1; // the peer opens the ids of the other parity
            std::shared_ptr<Stream> closed;
            if (c.flood == Flood::data_to_a_closed_stream) {
                auto opened = session->open();
                EXPECT_TRUE(opened);
                if (!opened) co_return;
                closed = *opened;
                closed->close();
            }
            for (std::uint32_t i = 0; i < kFrames; ++i) {
                switch (c.flood) {
                case Flood::pings: flood += frame(mux::FrameType::ping, mux::kSyn, 0, i); break;
                case Flood::opens: flood += frame(mux::FrameType::window_update, mux::kSyn, peer_id + 2 * i, 0); break;
                case Flood::data_to_a_closed_stream: flood += frame(mux::FrameType::data, 0, closed->id(), 1) + "x"; break;
                }
            }
            transport->feed(std::move(flood));
            co_await until([&] { return session->reading_held() || session->queued() > c.max_queued || transport->unread() == 0; });
            co_await settle();
            EXPECT_EQ(session->reading_held(), c.held);
            EXPECT_LE(session->queued(), c.max_queued);
            EXPECT_EQ(session->owed_answers(), c.held ? defaults.answer_limit : 0u);
            EXPECT_EQ(session->stream_count(), c.streams);
            EXPECT_EQ(transport->writes_started, 1) << "the first write is never taken";
            if (c.held) {
                EXPECT_GT(transport->unread(), 0u) << "the rest of the flood is not read";
            }
            clock->advance(s.write_timeout);
            co_await session->wait_closed();
            EXPECT_EQ(session->error().text, c.end);
            EXPECT_EQ(session->error().kind, c.held ? ErrorKind::overload : ErrorKind::timeout);
            // Nothing of the session is left behind.
            EXPECT_EQ(session->queued(), 0u);
            EXPECT_EQ(session->owed_answers(), 0u);
            EXPECT_EQ(session->stream_count(), 0u);
        }(), 10s);
    }
}

// The peer may hold only so many of its streams open at once: one more is reset, and
// once one ends the next is taken again.
TEST(RelayMux, StreamsThePeerOpensBeyondItsLimitAreRefused) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto t = co_await tunnel();
        const std::size_t limit = Settings{}.peer_stream_limit;
        std::vector<std::shared_ptr<Stream>> accepted;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            for (;;) {
                auto s = co_await t.server->accept();
                if (!s) co_return;
                accepted.push_back(*s);
            }
        }, asio::detached);
        std::vector<std::shared_ptr<Stream>> opened;
        // In rounds below the accept backlog, so that only the limit refuses.
        while (opened.size() < limit) {
            std::size_t round = std::min<std::size_t>(limit - opened.size(), Settings{}.accept_backlog / 2);
            for (std::size_t i = 0; i < round; ++i) {
                auto s = t.client->open();
                EXPECT_TRUE(s);
                if (s) opened.push_back(*s);
            }
            co_await until([&] { return accepted.size() == opened.size(); });
        }
        auto extra = t.client->open();
        EXPECT_TRUE(extra);
        std::optional<boost::system::error_code> refused;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> { refused = co_await read_error(**extra); }, asio::detached);
        co_await until([&] { return refused.has_value() || accepted.size() > limit; });
        EXPECT_EQ(refused, std::optional<boost::system::error_code>(asio::error::connection_reset));
        EXPECT_EQ(accepted.size(), limit);
        EXPECT_EQ(t.server->stream_count(), limit);
        if (accepted.size() != limit) {
            t.close();
            co_return;
        }

        // One stream ends: there is room for one more.
        accepted.front()->reset();
        co_await until([&] { return t.server->stream_count() == limit - 1; });
        auto again = t.client->open();
        EXPECT_TRUE(again);
        co_await until([&] { return accepted.size() == limit + 1; });
        EXPECT_EQ(accepted.back()->id(), (*again)->id());
        t.close();
    }(), 60s);
}

TEST(RelayMux, HeaderRoundTrips) {
    mux::Header h{0, mux::FrameType::window_update, mux::kSyn | mux::kFin, 0x01020304, 262144};
    auto b = mux::encode_header(h);
    EXPECT_EQ(std::string(b.data(), 4), std::string("\x00\x01\x00\x05", 4));
    auto back = mux::decode_header(b.data());
    EXPECT_EQ(back.type, h.type);
    EXPECT_EQ(back.flags, h.flags);
    EXPECT_EQ(back.stream_id, h.stream_id);
    EXPECT_EQ(back.length, h.length);
}

} // namespace
} // namespace relay::testing
