#pragma once
// Test support: an HTTP/1.1 proxy on 127.0.0.1 in front of a real server, which answers
// scripted requests itself with a failure instead of forwarding them: an error status,
// a dropped connection, or silence. Every other request goes to the server unchanged,
// and the answer comes back unchanged, except that Last-Modified can be moved into the
// past (so that a test can see objects as old as it needs).
//
// A scripted answer ends its connection, so that the request after a fault always comes
// on a new one (a client resends by itself a request whose reused connection was
// dropped). It runs on threads of its own from construction until it is dropped.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zerva::testing {

class FaultProxy {
public:
    enum class Kind {
        Answer, // the status line and body below, instead of the server's answer
        Drop,   // the connection is closed without an answer
        Silent, // no answer until the client gives up and closes the connection
        Cut,    // the head and half the body go to the server, then both connections close
    };
    struct Fault {
        Kind kind = Kind::Answer;
        std::string status_line; // "503 Service Unavailable"
        std::string body;        // sent as application/xml

        static const Fault Status500; // with an S3 InternalError body
        static const Fault Status503; // with an S3 SlowDown body
        static const Fault Drop;
        static const Fault Silent;
        static const Fault Cut;
    };

    explicit FaultProxy(std::uint16_t upstream_port);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    // "http://127.0.0.1:<port>"
    std::string endpoint() const;

    // The next requests, one fault each in order, are not forwarded.
    void fail_next(std::vector<Fault> faults);
    // Answers carry Last-Modified this much earlier than the server said.
    void age_last_modified(std::chrono::seconds age);

    // The request lines ("GET /b/k HTTP/1.1") received so far, faulted ones included.
    std::vector<std::string> requests() const;
    // When each request arrived.
    std::vector<std::chrono::steady_clock::time_point> arrivals() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The port of an http://127.0.0.1:<port> endpoint.
std::uint16_t endpoint_port(const std::string& endpoint);

} // namespace zerva::testing
