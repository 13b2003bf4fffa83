/*
 * Relays HTTP requests from loopback clients to an upstream port and plays scripted failures in
 * between. An acceptor thread gives each connection its own worker, which reads a request, records
 * it, takes the next queued fault if there is one, and then either acts it out or forwards the
 * request. The fault queue is shared by all connections, so faults go to requests in the order
 * they are recorded. Tests and workers meet in Impl under one mutex, and the destructor must wake
 * the threads before it joins them.
 */
#include "tests/support/fault_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/loopback.hpp"

namespace zerva::testing {

namespace {

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
// into a false return; without it SIGPIPE could end the test process.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The value of a header in a head (lines after the first), or npos-marked empty.
std::optional<std::string> header_value(const std::string& head, const std::string& name) {
    // Starting at the first CRLF skips the request or status line, whose colons are not header
    // separators.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const size_t start = pos + 2;
        const size_t end = head.find("\r\n", start);
        // On a last line without CRLF, end is npos: substr then takes the rest, and the loop
        // stops.
        const std::string line = head.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && lower(line.substr(0, colon)) == lower(name)) {
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            return line.substr(v);
        }
        pos = end;
    }
    return std::nullopt;
}

// Rewrites lines of this header that are already there; an empty value removes them. Blank lines
// are dropped, so the result lacks the one that ends a head and the caller must append it.
std::string replace_header(const std::string& head, const std::string& name, const std::string& value) {
    std::string out;
    size_t start = 0;
    bool first = true;
    while (start < head.size()) {
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(start, end - start);
        const size_t colon = line.find(':');
        if (!first && colon != std::string::npos && lower(line.substr(0, colon)) == lower(name)) {
            if (!value.empty()) out += name + ": " + value + "\r\n";
        } else if (!line.empty()) {
            out += line + "\r\n";
        }
        first = false;
        start = end + 2;
    }
    return out;
}

std::string http_date(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    // Gives the form Last-Modified uses: zero becomes "Thu, 01 Jan 1970 00:00:00 GMT", 29
    // characters, well within the buffer.
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

} // namespace

const FaultProxy::Fault FaultProxy::Fault::Status500{
    Kind::Answer, "500 Internal Server Error",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>InternalError</Code><Message>We encountered an "
    "internal error</Message></Error>"};
const FaultProxy::Fault FaultProxy::Fault::Status503{
    Kind::Answer, "503 Service Unavailable",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>SlowDown</Code><Message>Please reduce your request "
    "rate</Message></Error>"};
// These three carry no text because serve acts on their kind alone and writes the client no
// answer.
const FaultProxy::Fault FaultProxy::Fault::Drop{Kind::Drop, "", ""};
const FaultProxy::Fault FaultProxy::Fault::Silent{Kind::Silent, "", ""};
const FaultProxy::Fault FaultProxy::Fault::Cut{Kind::Cut, "", ""};

// m guards what changes while threads run: faults, age, the records, conns, workers and stopping.
// upstream, port and listen_fd are set before the acceptor starts, so they are read without it.
struct FaultProxy::Impl {
    std::uint16_t upstream;
    std::uint16_t port = 0;
    int listen_fd = -1;
    std::thread acceptor;
    mutable std::mutex m;
    std::deque<Fault> faults;
    std::chrono::seconds age{0};
    std::vector<std::string> lines;
    std::vector<std::chrono::steady_clock::time_point> times;
    // Descriptors stay open here until the destructor. If a worker closed its own, the number
    // could be reused and the destructor would shut down an unrelated socket.
    std::vector<int> conns;
    std::vector<std::thread> workers;
    bool stopping = false;

    // Reads until the buffer holds a whole head; false when the peer closed first.
    static bool read_head(int fd, std::string& buf, size_t& head_end) {
        char chunk[16384];
        // The buffer is searched before the first recv, since an earlier read may already have
        // brought in the next head. Bytes read past the head stay in buf for the body.
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buf.append(chunk, static_cast<size_t>(n));
        }
        head_end += 4;
        return true;
    }
    static bool read_exact(int fd, std::string& buf, size_t size) {
        char chunk[65536];
        while (buf.size() < size) {
            // The cap stops the read at the end of the body, leaving a following request in the
            // socket.
            const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, size - buf.size()), 0);
            if (n <= 0) return false;
            buf.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

    // Serves one client connection, request after request, until a fault, a closed peer or a
    // failed send breaks the loop. The end only shuts the socket down, which the client sees as a
    // close.
    void serve(int fd) {
        std::string buf;
        for (;;) {
            size_t head_end = 0;
            if (!read_head(fd, buf, head_end)) break;
            std::string head = buf.substr(0, head_end);
            buf.erase(0, head_end);
            const size_t body_len = std::stoull(header_value(head, "Content-Length").value_or("0"));
            if (!read_exact(fd, buf, body_len)) break;
            std::string body = buf.substr(0, body_len);
            buf.erase(0, body_len);
            const std::string line = head.substr(0, head.find("\r\n"));

            std::optional<Fault> fault;
            std::chrono::seconds shift;
            {
                // Recording and taking a fault are one step, so the order of the records is the
                // order of the faults, and lines and times share their indexes. The lock ends
                // before any network work, so a silent connection does not hold up the others.
                std::lock_guard lock(m);
                lines.push_back(line);
                times.push_back(std::chrono::steady_clock::now());
                if (!faults.empty()) {
                    fault = faults.front();
                    faults.pop_front();
                }
                shift = age;
            }
            // The request was read whole and recorded before this, so a dropped one still shows in
            // requests().
            if (fault && fault->kind == Kind::Drop) break;
            if (fault && fault->kind == Kind::Silent) {
                char c;
                // Swallows input without answering until the client gives up or the destructor
                // shuts the socket down.
                while (::recv(fd, &c, 1, 0) > 0) {
                }
                break;
            }
            if (fault && fault->kind == Kind::Cut) {
                // What the server sees of a client that died in the middle of an upload.
                const int up = connect_to_loopback(upstream);
                if (up >= 0) {
                    send_all(up, replace_header(head, "Connection", "close") + "\r\n");
                    // The head still announces the full length: of a 10-byte body the server gets
                    // 5 bytes and then the end of the connection.
                    send_all(up, std::string_view(body).substr(0, body.size() / 2));
                    ::close(up);
                }
                break;
            }
            if (fault) {
                // The connection ends with a scripted answer, so that the next request comes on
                // a new one: a client may send a request again by itself when a connection it
                // reused is dropped, which would hide the fault from the store.
                const std::string answer = "HTTP/1.1 " + fault->status_line +
                                           "\r\nContent-Type: application/xml\r\nConnection: close\r\nContent-Length: " +
                                           std::to_string(fault->body.size()) + "\r\n\r\n" + fault->body;
                send_all(fd, answer);
                break;
            }

            // Forward on a connection of its own, which the server closes after its answer.
            const int up = connect_to_loopback(upstream);
            if (up < 0) break;
            const std::string forwarded = replace_header(head, "Connection", "close") + "\r\n";
            std::string answer;
            if (send_all(up, forwarded) && send_all(up, body)) {
                char chunk[65536];
                for (ssize_t n; (n = ::recv(up, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<size_t>(n));
            }
            ::close(up);
            const size_t answer_head_end = answer.find("\r\n\r\n");
            // Without a complete answer head from upstream, the client gets a closed connection
            // and no invented status.
            if (answer_head_end == std::string::npos) break;
            // Keeps the CRLF of the last header but not the blank line, which is put back when
            // sending; the body starts after all four bytes.
            std::string answer_head = answer.substr(0, answer_head_end + 2);
            const std::string answer_body = answer.substr(answer_head_end + 4);
            // With an age of 3600, a Last-Modified of 12:00:00 GMT reaches the client as 11:00:00.
            // timegm reads the fields as UTC, so the machine's time zone does not matter. A date
            // that does not parse passes unchanged.
            if (shift.count() > 0) {
                if (auto lm = header_value(answer_head, "Last-Modified")) {
                    std::tm tm{};
                    if (::strptime(lm->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm))
                        answer_head = replace_header(answer_head, "Last-Modified", http_date(::timegm(&tm) - shift.count()));
                }
            }
            // The client's connection stays open when the answer's length is known.
            const bool head_only = line.starts_with("HEAD ");
            // An answer to HEAD has no body whatever length it states, so its end is known from
            // the head alone.
            const bool delimited = head_only || header_value(answer_head, "Content-Length").has_value();
            answer_head = replace_header(answer_head, "Connection", delimited ? "" : "close");
            if (!delimited) answer_head = replace_header(answer_head, "Content-Length", std::to_string(answer_body.size()));
            if (!send_all(fd, answer_head + "\r\n" + answer_body)) break;
        }
        ::shutdown(fd, SHUT_RDWR);
    }
};

FaultProxy::FaultProxy(std::uint16_t upstream_port) : impl_(std::make_unique<Impl>()) {
    impl_->upstream = upstream_port;
    impl_->listen_fd = listen_on_loopback(impl_->port);
    if (impl_->listen_fd < 0) throw std::runtime_error("fault proxy: cannot listen");
    impl_->acceptor = std::thread([impl = impl_.get()] {
        for (;;) {
            const int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // Shutting down the listening socket makes accept4 fail, which is how the destructor
            // ends this thread.
            if (fd < 0) return;
            std::lock_guard lock(impl->m);
            // A connection accepted after the destructor went through conns would never be woken,
            // and joining its worker could hang.
            if (impl->stopping) {
                ::close(fd);
                return;
            }
            impl->conns.push_back(fd);
            impl->workers.emplace_back([impl, fd] { impl->serve(fd); });
        }
    });
}

// Order matters: stopping is set and the connections are shut down under the lock, which wakes
// workers blocked on their clients. Once the acceptor is joined, no worker can be added, so the
// list is walked without the lock. Descriptors are closed last, when no thread uses them.
FaultProxy::~FaultProxy() {
    {
        std::lock_guard lock(impl_->m);
        impl_->stopping = true;
        for (int fd : impl_->conns) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    impl_->acceptor.join();
    ::close(impl_->listen_fd);
    for (auto& t : impl_->workers) t.join();
    for (int fd : impl_->conns) ::close(fd);
}

std::string FaultProxy::endpoint() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Replaces whatever is still queued; an empty list cancels it. Each fault is used up by one
// request.
void FaultProxy::fail_next(std::vector<Fault> faults) {
    std::lock_guard lock(impl_->m);
    impl_->faults.assign(faults.begin(), faults.end());
}

void FaultProxy::age_last_modified(std::chrono::seconds age) {
    std::lock_guard lock(impl_->m);
    impl_->age = age;
}

std::vector<std::string> FaultProxy::requests() const {
    std::lock_guard lock(impl_->m);
    return impl_->lines;
}

// Each time is taken after the request's body has been read, and has the same index as its line in
// requests(). The two calls lock separately, so a request arriving in between makes the later copy
// longer.
std::vector<std::chrono::steady_clock::time_point> FaultProxy::arrivals() const {
    std::lock_guard lock(impl_->m);
    return impl_->times;
}

std::uint16_t endpoint_port(const std::string& endpoint) {
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

} // namespace zerva::testing
