// The request signer, checked against botocore's SigV4Auth (the AWS SDK for Python,
// installed on the machine) for the same request, and on its own for the choices it
// makes where the standard leaves room.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/hmac.hpp"
#include "core/jsontext.hpp"
#include "objects/sigv4.hpp"
#include "tests/support/process.hpp"

namespace zerva::objects {
namespace {

using namespace std::chrono;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The SHA-256 of no bytes, in lower-case hex. PUT requests below use it too: the signer takes the
// payload hash as text and never sees a body.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// 5 March 2026, 07:04:09 UTC.
system_clock::time_point march_5() { return sys_days{year{2026} / 3 / 5} + 7h + 4min + 9s; }

// One request for both signers to sign. `payload` is the hash text that ends the canonical
// request, or the word UNSIGNED-PAYLOAD, not the body itself. `region` stands last with a default
// so that a case can leave it out.
struct Case {
    std::string name;
    std::string method;
    std::string host;
    std::string path;
    std::string query;
    Headers headers;
    std::string payload;
    std::string region = "us-east-1";
};

// What botocore answers for one case: the canonical request decoded to plain text, and the
// signature still in hex, as it stands in the Authorization header.
struct Signed {
    std::string canonical;
    std::string signature;
};

// The result carries its own quotes, so callers splice it straight into the JSON they build.
std::string json_text(std::string_view s) {
    std::string out;
    core::append_json_string(out, s);
    return out;
}

// Takes two digits at a time, so "0a" becomes a newline. The canonical request has newlines of its
// own and travels as hex to keep one case on one output line. Digits that are not hex make
// std::stoi throw.
std::string unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// botocore's canonical request and signature of every case, from one python run.
std::vector<Signed> botocore_sign(const std::vector<Case>& cases, const std::string& date) {
    std::string input;
    for (const Case& c : cases) {
        std::string headers = "[";
        for (const auto& [n, v] : c.headers) {
            // The opening bracket already counts as one character, so a size above 1 means a pair
            // has been written and a comma is due.
            if (headers.size() > 1) headers += ',';
            headers += "[" + json_text(n) + "," + json_text(v) + "]";
        }
        headers += "]";
        // One JSON object per line and case. The two keys and the service must stay the same as
        // those AgreesWithBotocore passes to sign_sigv4, or every signature differs.
        input += "{\"method\":" + json_text(c.method) + ",\"host\":" + json_text(c.host) + ",\"path\":" +
                 json_text(c.path) + ",\"query\":" + json_text(c.query) + ",\"headers\":" + headers +
                 ",\"payload\":" + json_text(c.payload) + ",\"amz_date\":" + json_text(date) +
                 ",\"access_key\":\"AKIDEXAMPLE\",\"secret_key\":\"wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY\"," +
                 "\"region\":" + json_text(c.region) + ",\"service\":\"s3\"}\n";
    }
    testing::ProcessOptions options;
    options.input = input;
    auto r = testing::run_process({"python3", (testing::source_dir() / "tests/support/botocore_sign.py").string()},
                                  options);
    // A failed run is reported but does not stop here, because ASSERT needs a function returning
    // void. The caller's check of the result count ends the test when answers are lacking.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Signed> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        auto tab = line.find('\t');
        out.push_back({unhex(line.substr(0, tab)), line.substr(tab + 1)});
    }
    return out;
}

TEST(Sigv4, AgreesWithBotocore) {
    // The hash of a five-byte body, in line with the Content-Length of 5 in the PUT case.
    const std::string put_hash = core::sha256_hex("hello");
    std::vector<Case> cases = {
        {"get object", "GET", "127.0.0.1:9000", "/blobs/zerva/ab/ab12", "", {{"X-Amz-Content-Sha256", kEmptyHash}},
         kEmptyHash},
        {"put with headers the signer leaves out", "PUT", "s3.example.com", "/blobs/team/zerva/2c/2cf2",
         "",
         {{"Content-Type", "application/octet-stream"},
          {"Content-Length", "5"},
          {"User-Agent", "zerva"},
          {"Accept-Encoding", "gzip"},
          {"X-Amz-Content-Sha256", put_hash}},
         put_hash},
        {"space, tilde and non-ASCII letters in the path", "GET", "localhost:4566",
         "/base/a b/~x/\xc3\xbc\xe6\x97\xa5.txt", "", {}, kEmptyHash},
        {"repeated, empty and valueless query keys", "GET", "h", "/b/k", "b=2&a=1&&a=0&empty=&flag&k=a/b", {},
         kEmptyHash},
        {"form-encoded query", "GET", "h", "/b/k", "x=a+b&y=%41%2f&z=%e2%82%ac", {}, kEmptyHash},
        {"unsigned payload", "PUT", "h:8080", "/b/k", "", {{"X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"}},
         "UNSIGNED-PAYLOAD"},
        {"repeated header and mixed-case names", "HEAD", "h", "/b/k", "",
         {{"X-Custom", "one"}, {"x-custom", "two"}, {"X-AMZ-Meta-Z", "z"}, {"x-amz-meta-a", "a"}}, kEmptyHash,
         "eu-central-1"},
        {"empty path", "GET", "h", "", "", {}, kEmptyHash},
    };
    // As the store sends it, every request carries its payload hash.
    for (Case& c : cases) {
        // A throwaway request, made for its header lookup; the other fields play no part. A case
        // that names its own payload hash keeps it, and the rest get theirs before either signer
        // sees the list.
        SigningRequest r{"", "", "", "", c.headers};
        if (r.header("X-Amz-Content-Sha256").empty()) c.headers.emplace_back("X-Amz-Content-Sha256", c.payload);
    }
    const auto theirs = botocore_sign(cases, amz_date(march_5()));
    // The loop indexes both lists by the same number, so a missing answer has to end the test
    // here.
    ASSERT_EQ(theirs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SigningRequest req{c.method, c.host, c.path, c.query, c.headers};
        // Signing writes X-Amz-Date and Authorization into `req`. The canonical request is
        // therefore built again afterwards, when the date it must contain is there.
        sign_sigv4(req, c.payload, "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.region, "s3",
                   march_5());
        // Compared apart from the signature: if this holds and the signature differs, the fault
        // lies in deriving the key or signing, not in the canonical form.
        EXPECT_EQ(canonical_request(req, c.payload).text, theirs[i].canonical) << c.name;
        const std::string auth(req.header("Authorization"));
        // "Signature=" is 10 characters long and the last field of the header, so the rest of the
        // value is the signature.
        EXPECT_EQ(auth.substr(auth.find("Signature=") + 10), theirs[i].signature) << c.name;
        EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260305/" + c.region +
                                     "/s3/aws4_request, SignedHeaders="))
            << c.name << ": " << auth;
    }
}

TEST(Sigv4, StoreRequestsSignTheirFixedHeaderSets) {
    SigningRequest put{"PUT", "h", "/b/k", "", {{"Content-Type", "application/octet-stream"}, {"X-Amz-Content-Sha256", kEmptyHash}}};
    sign_sigv4(put, kEmptyHash, "ak", "sk", "us-east-1", "s3", march_5());
    // The list is in lower case and sorted. It has host, which comes from the request's own field,
    // and the date, which signing added.
    EXPECT_EQ(canonical_request(put, kEmptyHash).signed_headers, "content-type;host;x-amz-content-sha256;x-amz-date");
    EXPECT_EQ(put.header("X-Amz-Date"), "20260305T070409Z");

    // Headers a client or proxy adds change nothing.
    SigningRequest get{"GET", "h", "/b/k", "", {{"X-Amz-Content-Sha256", kEmptyHash}}};
    // Copied before signing, so both requests start without a date or signature.
    SigningRequest get_extra = get;
    get_extra.headers.insert(get_extra.headers.begin(), {{"User-Agent", "x"}, {"Content-Length", "0"}, {"Accept-Encoding", "br"}, {"Connection", "close"}});
    sign_sigv4(get, kEmptyHash, "ak", "sk", "us-east-1", "s3", march_5());
    sign_sigv4(get_extra, kEmptyHash, "ak", "sk", "us-east-1", "s3", march_5());
    // This value holds the list of signed headers as well as the signature, so equality covers
    // both.
    EXPECT_EQ(get.header("Authorization"), get_extra.header("Authorization"));
    EXPECT_EQ(canonical_request(get, kEmptyHash).signed_headers, "host;x-amz-content-sha256;x-amz-date");

    // Signing again (a retried attempt) replaces the date and the signature, never adds.
    sign_sigv4(get, kEmptyHash, "ak", "sk", "us-east-1", "s3", march_5() + 1s);
    // One second past 07:04:09 gives 070410, so a date left from the first signing would show.
    EXPECT_EQ(get.header("X-Amz-Date"), "20260305T070410Z");
    size_t auths = 0;
    for (const auto& h : get.headers) auths += h.first == "Authorization";
    EXPECT_EQ(auths, 1u);
}

// Names match whatever their case, and the last call decides the spelling of the name as well as
// the value.
TEST(Sigv4, SetHeaderKeepsOnlyTheLastOfAName) {
    SigningRequest r;
    r.set_header("X-A", "1");
    r.set_header("x-a", "2");
    r.set_header("X-a", "3");
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0], std::make_pair(std::string("X-a"), std::string("3")));
}

TEST(Sigv4, EncodingAndCanonicalQuery) {
    // The flag says whether a slash is encoded: paths keep theirs, while "a/b" with true becomes
    // a%2Fb. The two bytes C3 BC of the letter are escaped one by one, and a tilde stays.
    EXPECT_EQ(uri_encode("/a b/~x/\xc3\xbc", false), "/a%20b/~x/%C3%BC");
    EXPECT_EQ(uri_encode("a/b", true), "a%2Fb");
    // A plus becomes a blank, %41 an A and %4a a J; the broken escapes %zz and %4 stay as they
    // are.
    EXPECT_EQ(form_decode("a+b%41%4a%zz%4"), "a bAJ%zz%4");
    // Pairs are decoded, encoded anew and sorted by name, then value; empty pairs vanish. In
    // "p=%zz" the percent sign is plain text, so it comes out as %25.
    struct {
        std::string query, canonical;
    } queries[] = {
        {"b=2&a=1&&a=0", "a=0&a=1&b=2"}, {"x=a+b", "x=a%20b"}, {"p=%zz", "p=%25zz"},
        {"k=a/b", "k=a%2Fb"},           {"flag", "flag="},    {"&&", ""},
    };
    for (const auto& q : queries) {
        SigningRequest r{"GET", "h", "/", q.query, {}};
        const std::string text = canonical_request(r, kEmptyHash).text;
        // The query is the third line, after the method and the path. `start` is one past the
        // second newline, and the text up to the next newline is compared, which is empty for
        // "&&".
        const size_t start = text.find('\n', text.find('\n') + 1) + 1;
        EXPECT_EQ(text.substr(start, text.find('\n', start) - start), q.canonical) << q.query;
    }
}

TEST(Sigv4, HmacFollowsRfc4231) {
    // Test cases 2 and 6 of RFC 4231: a short key, and a key longer than the block.
    EXPECT_EQ(core::hex_digest(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A 131-byte key exceeds the 64-byte block, so HMAC hashes it down first.
    EXPECT_EQ(core::hex_digest(hmac_sha256(std::string(131, '\xaa'),
                                           "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");

    // One prepared key signs message after message, each as if it were the only one.
    for (const std::string& key : {std::string("Jefe"), std::string(131, '\xaa')}) {
        // Kept across all messages: digest() has to bring it back to the state just after keying,
        // or the second message would continue the first. The list without pieces checks a digest
        // with no update before it.
        core::HmacSha256 mac(key);
        const std::vector<std::vector<std::string>> messages = {
            {"what do ya want ", "for nothing?"}, {}, {"what do ya want for nothing?"}, {"", "x", ""}};
        for (const auto& pieces : messages) {
            std::string whole;
            for (const auto& p : pieces) {
                mac.update(p);
                whole += p;
            }
            EXPECT_EQ(core::hex_digest(mac.digest()), core::hex_digest(hmac_sha256(key, whole)))
                << key.size() << " " << whole;
        }
    }
}

TEST(Sigv4, HmacIsOpenSslsAtEveryBlockEdge) {
    // Keys and messages on each side of the 64-byte block, signed in two pieces, against
    // OpenSSL's own one-shot HMAC.
    for (size_t key_size : {0, 1, 63, 64, 65, 200}) {
        std::string key(key_size, '\0');
        // An odd factor keeps any 256 neighbouring bytes distinct, so a byte dropped or misplaced
        // shows in the digest.
        for (size_t i = 0; i < key_size; ++i) key[i] = static_cast<char>(i * 7 + 3);
        core::HmacSha256 mac(key);
        // SHA-256 padding takes at least 9 bytes: a tail of 55 still fits its block, 56 spills
        // into another. 119 and 120 are the same edge one block on.
        for (size_t size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 300}) {
            std::string message(size, '\0');
            for (size_t i = 0; i < size; ++i) message[i] = static_cast<char>(i * 13 + 1);
            // Cuts off the first third: 64 bytes go in as 21 and 43, and sizes 0 and 1 begin with
            // an empty piece.
            mac.update(std::string_view(message).substr(0, size / 3));
            mac.update(std::string_view(message).substr(size / 3));
            unsigned char want[EVP_MAX_MD_SIZE];
            unsigned int want_size = 0;
            HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
                 message.size(), want, &want_size);
            const core::Sha256Digest got = mac.digest();
            // Settles the length first, so that memcmp compares whole digests.
            ASSERT_EQ(want_size, got.size());
            EXPECT_EQ(0, std::memcmp(got.data(), want, got.size())) << "key " << key_size << ", message " << size;
        }
    }
}

} // namespace
} // namespace zerva::objects
