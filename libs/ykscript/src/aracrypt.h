// The package cipher: a stream cipher from three linear feedback shift registers. Enciphering and
// deciphering are the same operation, so one class serves the library, ykpack and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ykscript {

class ARACrypt {
public:
    // Sets the registers up from key (repeated to 12 bytes); an empty key selects the built-in seed.
    ARACrypt(const unsigned char* key, size_t keyLength);

    // Transforms size bytes in place, continuing the key stream of earlier calls.
    void transform(unsigned char* data, size_t size);

private:
    unsigned char nextKeyByte();

    uint32_t m_r1;
    uint32_t m_r2;
    uint32_t m_r3;
};

// The fixed 8-byte key every package uses: four GBK characters.
extern const unsigned char kPackageKey[8];

// Enciphers or deciphers a whole package in place with a fresh key setup.
void cipherPackage(unsigned char* data, size_t size);

} // namespace ykscript
