// Package cipher; see aracrypt.h.
#include "aracrypt.h"

#include <vector>

namespace ykscript {

namespace {

constexpr uint32_t kMask1 = 0x80000062, kClear1 = 0x7FFFFFFF, kSet1 = 0x80000000, kInit1 = 0x95832AFB;
constexpr uint32_t kMask2 = 0x40000020, kClear2 = 0x3FFFFFFF, kSet2 = 0xC0000000, kInit2 = 0x4389CEF9;
constexpr uint32_t kMask3 = 0x10000002, kClear3 = 0x0FFFFFFF, kSet3 = 0xF0000000, kInit3 = 0xDCC55640;

// Used only when a caller passes no key; packages always use kPackageKey.
constexpr unsigned char kDefaultSeed[12] = {0x59, 0x6b, 0x53, 0x65, 0x65, 0x64,
                                            0x21, 0x3f, 0x5e, 0x7e, 0x2a, 0x26};

// The key bytes enter the registers sign-extended, so a byte of 0x80 or more sets the upper 24 bits.
uint32_t signExtended(unsigned char byte) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(byte)));
}

} // namespace

// "漫画书架" in GBK.
const unsigned char kPackageKey[8] = {0xc2, 0xfe, 0xbb, 0xad, 0xca, 0xe9, 0xbc, 0xdc};

ARACrypt::ARACrypt(const unsigned char* key, size_t keyLength) : m_r1(kInit1), m_r2(kInit2), m_r3(kInit3) {
    if (key == nullptr || keyLength == 0) {
        key = kDefaultSeed;
        keyLength = sizeof kDefaultSeed;
    }
    std::vector<unsigned char> seed(key, key + keyLength);
    for (size_t i = 0; seed.size() < 12; ++i)
        seed.push_back(key[i % keyLength]);
    for (int i = 0; i < 4; ++i) {
        m_r1 = (m_r1 << 8) | signExtended(seed[i]);
        m_r2 = (m_r2 << 8) | signExtended(seed[i + 4]);
        m_r3 = (m_r3 << 8) | signExtended(seed[i + 8]);
    }
    if (m_r1 == 0) m_r1 = kInit1;
    if (m_r2 == 0) m_r2 = kInit2;
    if (m_r3 == 0) m_r3 = kInit3;
}

unsigned char ARACrypt::nextKeyByte() {
    uint32_t out2 = m_r2 & 1;
    uint32_t out3 = m_r3 & 1;
    unsigned char keyByte = 0;
    for (int step = 0; step < 8; ++step) {
        if (m_r1 & 1) {
            m_r1 = ((m_r1 ^ kMask1) >> 1) | kSet1;
            if (m_r2 & 1) {
                m_r2 = ((m_r2 ^ kMask2) >> 1) | kSet2;
                out2 = 1;
            } else {
                m_r2 = (m_r2 >> 1) & kClear2;
                out2 = 0;
            }
        } else {
            m_r1 = (m_r1 >> 1) & kClear1;
            if (m_r3 & 1) {
                m_r3 = ((m_r3 ^ kMask3) >> 1) | kSet3;
                out3 = 1;
            } else {
                m_r3 = (m_r3 >> 1) & kClear3;
                out3 = 0;
            }
        }
        keyByte = static_cast<unsigned char>((keyByte << 1) | (out2 ^ out3));
    }
    return keyByte;
}

void ARACrypt::transform(unsigned char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        unsigned char result = data[i] ^ nextKeyByte();
        // A byte equal to its key byte stays as it is, so the output never gains a NUL.
        if (result != 0) data[i] = result;
    }
}

void cipherPackage(unsigned char* data, size_t size) {
    if (data == nullptr) return;
    ARACrypt cipher(kPackageKey, sizeof kPackageKey);
    cipher.transform(data, size);
}

} // namespace ykscript
