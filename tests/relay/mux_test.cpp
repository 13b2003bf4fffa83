// The multiplexer over a real WebSocket pair on loopback.

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>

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
    auto c = std::make_shared<wsnet::Conn>(std::move(pair.client));
    auto s = std::make_shared<wsnet::Conn>(std::move(pair.server));
    co_return Tunnel{Session::client(c, client_settings), Session::server(s, server_settings)};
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
        co_await sleep_for(50ms);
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
        for (int i = 0; i < 500 && written < 256u * 1024; ++i) co_await sleep_for(10ms);
        co_await sleep_for(100ms);
        EXPECT_EQ(written, 256u * 1024) << "a stream sends one window ahead of its reader";
        EXPECT_FALSE(finished);
        auto [got, ec] = co_await read_all(**accepted);
        EXPECT_EQ(got.size(), payload.size());
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_TRUE(finished);
        t.close();
    }());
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
        co_await sleep_for(20ms);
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

Settings quick(Settings s) {
    s.keep_alive_interval = 50ms;
    s.write_timeout = 100ms;
    return s;
}

TEST(RelayMux, KeepAliveEndsTunnelWhosePeerIsSilentAndKeepsALiveOne) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto pair = co_await ws_pair();
        auto mute = std::make_shared<wsnet::Conn>(std::move(pair.server));
        asio::co_spawn(ex, mute_peer(mute), asio::detached);
        auto session = Session::client(std::make_shared<wsnet::Conn>(std::move(pair.client)), quick({}));
        co_await session->wait_closed();
        EXPECT_EQ(session->error().text, "keepalive timeout");

        // Answered pings keep a tunnel up, however slow the machine: a generous wait.
        Settings patient = quick({});
        patient.write_timeout = 2s;
        auto live = co_await tunnel(patient, patient);
        co_await sleep_for(400ms);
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
        auto mute = std::make_shared<wsnet::Conn>(std::move(pair.server));
        asio::co_spawn(ex, mute_peer(mute), asio::detached);
        Settings s;
        s.keep_alive = false;
        s.open_timeout = 100ms;
        auto session = Session::client(std::make_shared<wsnet::Conn>(std::move(pair.client)), s);
        auto stream = session->open();
        EXPECT_TRUE(stream);
        auto start = std::chrono::steady_clock::now();
        co_await session->wait_closed();
        EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
        EXPECT_EQ(session->error().text, "stream open timeout");
        auto ec = co_await read_error(*(*stream));
        EXPECT_EQ(ec, asio::error::connection_aborted);
        mute->close();
    }());
}

TEST(RelayMux, HalfClosedStreamIsResetWhenThePeerNeverCloses) {
    asio::io_context io;
    run_void(io, []() -> asio::awaitable<void> {
        Settings s;
        s.close_timeout = 100ms;
        auto t = co_await tunnel(s, {});
        auto stream = t.client->open();
        EXPECT_TRUE(stream);
        (*stream)->close_write();
        auto peer = co_await t.server->accept();
        EXPECT_TRUE(peer);
        // The peer's end of data is there at once; the reset comes with the time-out.
        auto ec = co_await read_error(**peer);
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
        auto t = co_await tunnel();
        auto stream = t.client->open();
        EXPECT_TRUE(stream);
        (*stream)->set_read_deadline(std::chrono::steady_clock::now() + 50ms);
        auto ec = co_await read_error(*(*stream));
        EXPECT_EQ(ec, asio::error::timed_out);
        t.close();
    }());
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
