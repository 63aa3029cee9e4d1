// MD5 against the RFC 1321 test suite, fed whole and in pieces.
#include <ykcommon/md5.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

// Turns the 16 digest bytes into lowercase hex, high nibble first, so a byte of 0x9f becomes "9f"
// and the result has the 32-character form used in the suite below.
std::string hex(const MD5Context& c) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : c.digest) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// One-shot digest: initialise, feed the whole text in a single update, finish, then read the
// digest; the length is narrowed to 32 bits, which every input here fits.
std::string md5(const std::string& text) {
    MD5Context c;
    MD5Init(&c);
    MD5Update(&c, text.data(), static_cast<uint32_t>(text.size()));
    MD5Final(&c);
    return hex(c);
}

struct Vector {
    std::string text;
    const char* digest;
};

// The empty string checks that finishing with no data at all still pads and produces a digest.
const Vector kRfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

} // namespace

TEST(Md5, ContextLayoutIsShared) {
    // The asserts pin the byte layout: 8 bytes of bit count before state, 16 bytes of state, 64
    // bytes of input and 16 bytes of digest ending at 104.
    static_assert(sizeof(MD5Context) == 104);
    static_assert(offsetof(MD5Context, state) == 8);
    static_assert(offsetof(MD5Context, input) == 24);
    static_assert(offsetof(MD5Context, digest) == 88);
    MD5Context c;
    MD5Init(&c);
    EXPECT_EQ(c.bitCount[0], 0u);
    EXPECT_EQ(c.state[0], 0x67452301u);
    EXPECT_EQ(c.state[3], 0x10325476u);
    MD5Update(&c, "abc", 3);
    // The count is kept in bits, so 3 bytes give 24.
    EXPECT_EQ(c.bitCount[0], 24u);
}

TEST(Md5, RfcTestSuite) {
    for (const Vector& v : kRfcSuite)
        EXPECT_EQ(md5(v.text), v.digest) << v.text;
}

TEST(Md5, PiecesGiveTheSameDigest) {
    for (const Vector& v : kRfcSuite) {
        // split runs from 0 through the full length, so the empty-first and empty-last pieces are
        // both covered; the zero-length update with a null pointer in between must leave the
        // context unchanged.
        for (size_t split = 0; split <= v.text.size(); ++split) {
            MD5Context c;
            MD5Init(&c);
            MD5Update(&c, v.text.data(), static_cast<uint32_t>(split));
            MD5Update(&c, nullptr, 0);
            MD5Update(&c, v.text.data() + split, static_cast<uint32_t>(v.text.size() - split));
            MD5Final(&c);
            EXPECT_EQ(hex(c), v.digest) << v.text << " split at " << split;
        }
    }
}

TEST(Md5, PaddingBoundariesAndLongInput) {
    // 55, 56 and 64 bytes are where the padding needs one block or two.
    EXPECT_EQ(md5(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
    // 56 bytes plus the padding byte and the 8-byte length make 65, one more than a block, so
    // padding spills into a second block.
    EXPECT_EQ(md5(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    // 64 bytes fill one block exactly, so all the padding goes into a second one.
    EXPECT_EQ(md5(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
    // A million bytes pushes many full blocks through the update path.
    EXPECT_EQ(md5(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
}
