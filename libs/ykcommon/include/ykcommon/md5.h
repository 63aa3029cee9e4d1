// The MD5 message digest of RFC 1321, used to derive script keys from site names and to checksum files.
#pragma once

#include <stdint.h>
#include <ykcommon/json.h>

#ifdef __cplusplus
extern "C" {
#endif

// Caller-allocated digest state, 104 bytes.
typedef struct MD5Context {
    uint32_t bitCount[2];     // message bits processed so far, low word first
    uint32_t state[4];        // chaining words A, B, C, D
    unsigned char input[64];  // the partial input block
    unsigned char digest[16]; // the digest, filled by MD5Final
} MD5Context;

// Clears the whole context and loads the initial chaining words.
YKCOMMON_API void MD5Init(MD5Context* context);
// Feeds length bytes of data.
YKCOMMON_API void MD5Update(MD5Context* context, const void* data, uint32_t length);
// Pads the message and leaves the 16-byte digest in context->digest.
YKCOMMON_API void MD5Final(MD5Context* context);

#ifdef __cplusplus
}
#endif
