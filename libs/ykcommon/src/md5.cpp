// The MD5 message digest of RFC 1321 over a caller-allocated context.
#include <ykcommon/md5.h>

#include <cstring>

namespace {

// The size is fixed because callers allocate the context: four state words (16 bytes), two count
// words (8), the 64-byte block buffer and the 16-byte digest add up to 104.
static_assert(sizeof(MD5Context) == 104, "the context layout is shared with callers");

inline uint32_t rotl(uint32_t x, int n) {
    // Every n comes from kShift and lies between 4 and 23, so neither shift reaches 32.
    return (x << n) | (x >> (32 - n));
}

inline uint32_t loadLe(const unsigned char* p) {
    // Bytes are read little-endian whatever the host order, as the digest requires.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void storeLe(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// One additive constant per step, indexed by the step number i.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Rotation amounts: the row is the round (i / 16) and the column repeats every four steps (i % 4).
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = loadLe(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int k;
        // Each round of 16 steps has its own mixing function and word order; round 1 takes word
        // (5i + 1) mod 16, so step 16 reads word 1 and step 17 reads word 6.
        switch (i / 16) {
        case 0:
            f = (b & c) | (~b & d), k = i;
            break;
        case 1:
            f = (b & d) | (c & ~d), k = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d, k = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d), k = (7 * i) % 16;
            break;
        }
        // The four registers rotate one place per step, and only b gets the new value.
        uint32_t next = b + rotl(a + f + kSine[i] + x[k], kShift[i / 16][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The block's result is added to the incoming state rather than replacing it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

extern "C" {

void MD5Init(MD5Context* context) {
    std::memset(context, 0, sizeof *context);
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Update(MD5Context* context, const void* data, uint32_t length) {
    if (length == 0) return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Bytes already buffered are the byte count mod 64: after 100 bytes the count is 800 bits, and
    // 100 & 63 leaves 36.
    uint32_t used = (context->bitCount[0] >> 3) & 63;
    uint32_t oldLow = context->bitCount[0];
    // The bit count spans two words; a smaller low word after adding means it wrapped, and length
    // >> 29 adds the high bits lost in length << 3.
    context->bitCount[0] += length << 3;
    if (context->bitCount[0] < oldLow) ++context->bitCount[1];
    context->bitCount[1] += length >> 29;

    uint32_t room = 64 - used;
    uint32_t i = 0;
    // The buffered partial block is completed and hashed first; whole blocks after it are hashed
    // straight from the caller's data, and only the tail is copied.
    if (length >= room) {
        std::memcpy(context->input + used, bytes, room);
        transform(context->state, context->input);
        for (i = room; i + 63 < length; i += 64)
            transform(context->state, bytes + i);
        used = 0;
    }
    std::memcpy(context->input + used, bytes + i, length - i);
}

void MD5Final(MD5Context* context) {
    unsigned char bits[8];
    // The length is captured before padding, since the padding updates change the count.
    storeLe(bits, context->bitCount[0]);
    storeLe(bits + 4, context->bitCount[1]);
    uint32_t used = (context->bitCount[0] >> 3) & 63;
    static const unsigned char kPadding[64] = {0x80};
    // Padding is 0x80 then zeros up to 56 mod 64: 10 buffered bytes get 46, and 56 buffered bytes
    // get a full 64 because no room is left for the length.
    MD5Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
    // The eight length bytes fill the buffer to exactly 64, which triggers the last transform.
    MD5Update(context, bits, 8);
    for (int i = 0; i < 4; ++i)
        storeLe(context->digest + 4 * i, context->state[i]);
}

} // extern "C"
