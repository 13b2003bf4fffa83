#pragma once
// Compressed bytes for tests of the decoders: zlib's deflate with the window bits that
// choose the wrapping (-MAX_WBITS raw deflate, 16 + MAX_WBITS a gzip member).

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace zerva::testing {

inline std::string deflate_bytes(std::string_view data, int window_bits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

} // namespace zerva::testing
