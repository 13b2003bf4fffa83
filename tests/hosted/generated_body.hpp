#pragma once
// A request body made piece by piece as it is read, never held whole: `next` sets the
// next piece and returns false at the end. Counts the bytes handed out, when asked to.

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/http.hpp"

namespace zerva::testing {

class GeneratedBody final : public core::http::RequestBody::Source {
public:
    explicit GeneratedBody(std::function<bool(std::string&)> next, std::shared_ptr<std::size_t> given = nullptr)
        : next_(std::move(next)), given_(std::move(given)) {}

    core::Task<core::Result<std::size_t>> read_some(std::span<char> buf) override {
        while (off_ == piece_.size()) {
            piece_.clear();
            off_ = 0;
            if (done_ || !next_(piece_)) {
                done_ = true;
                co_return std::size_t{0};
            }
        }
        const std::size_t n = std::min(buf.size(), piece_.size() - off_);
        std::memcpy(buf.data(), piece_.data() + off_, n);
        off_ += n;
        if (given_) *given_ += n;
        co_return n;
    }
    bool at_end() const override { return done_; }
    std::optional<std::uint64_t> size_hint() const override { return std::nullopt; }

private:
    std::function<bool(std::string&)> next_;
    std::shared_ptr<std::size_t> given_;
    std::string piece_;
    std::size_t off_ = 0;
    bool done_ = false;
};

} // namespace zerva::testing
