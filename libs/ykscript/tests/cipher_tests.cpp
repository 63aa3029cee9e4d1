// The package cipher and the ykpack tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "aracrypt.h"
#include "test_support.h"

using namespace yktest;

namespace {

// Renders each byte as two lowercase hex digits, so a binary result can be compared as readable
// text; for example, byte 0x0a becomes "0a". The unsigned char loop variable keeps bytes above
// 0x7f from being sign-extended before formatting. digits has room for two digits plus the
// terminator that snprintf writes.
std::string hex(const std::string& bytes) {
    std::string out;
    char digits[3];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        out += digits;
    }
    return out;
}

TEST(Cipher, PackageKeyStreamIsStable) {
    // Packages already stored in users' script caches were made with this key stream; a change to the
    // key or the registers would make every one of them unreadable.
    std::string text = "print('hello')\n";
    YkCipherPackage(text.data(), text.size());
    EXPECT_EQ(hex(text), "9294dc41a6fd3c86845459522ffd51");
}

TEST(Cipher, TwoPassesRestoreEveryNonZeroByte) {
    std::string text;
    for (int round = 0; round < 8; ++round)
        for (int b = 1; b < 256; ++b)
            text.push_back(static_cast<char>(b));
    // The text is copied before each pass because YkCipherPackage rewrites its buffer in place.
    std::string once = text;
    YkCipherPackage(once.data(), once.size());
    EXPECT_NE(once, text);
    EXPECT_EQ(once.find('\0'), std::string::npos); // a byte equal to its key byte is left as it is
    std::string twice = once;
    YkCipherPackage(twice.data(), twice.size());
    EXPECT_EQ(twice, text);
    YkCipherPackage(nullptr, 10); // ignored
}

// The same 64 'a' bytes go through ARACrypt under three keys. The lambda builds a new cipher on
// each call, so each result starts at the beginning of its key's stream.
TEST(Cipher, KeysSelectDifferentStreams) {
    const std::string text(64, 'a');
    auto transform = [&](const unsigned char* key, size_t length) {
        std::string data = text;
        ykscript::ARACrypt cipher(key, length);
        cipher.transform(reinterpret_cast<unsigned char*>(data.data()), data.size());
        return data;
    };
    const unsigned char otherKey[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    std::string package = transform(ykscript::kPackageKey, 8);
    std::string other = transform(otherKey, 8);
    // A null key of length zero still produces a stream, and that stream must differ from both
    // real keys.
    std::string seed = transform(nullptr, 0);
    EXPECT_NE(package, other);
    EXPECT_NE(package, seed);
    EXPECT_NE(other, seed);
    std::string viaExport = text;
    YkCipherPackage(viaExport.data(), viaExport.size());
    // The exported YkCipherPackage must match ARACrypt keyed with the 8 bytes of kPackageKey.
    EXPECT_EQ(viaExport, package);
    // The stream continues across calls exactly as in one call.
    std::string split = text;
    ykscript::ARACrypt cipher(ykscript::kPackageKey, 8);
    // The buffer is split at byte 10. The second transform resumes at stream position 10, so the
    // two calls together give the same bytes as the single 64-byte call.
    cipher.transform(reinterpret_cast<unsigned char*>(split.data()), 10);
    cipher.transform(reinterpret_cast<unsigned char*>(split.data()) + 10, split.size() - 10);
    EXPECT_EQ(split, package);
}

// Each test gets its own scratch directory, which TearDown deletes. The ykpack tool runs as a
// child process through the shell.
class Ykpack : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name combines the run's random seed with the fixture object's address, so
        // concurrent or repeated runs do not collide.
        m_dir = std::filesystem::temp_directory_path() /
                ("ykpack-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string path(const char* name) const { return (m_dir / name).string(); }
    static std::string fixturePath() { return std::string(YK_TEST_SCRIPTS) + "/site.lua"; }
    static int ykpack(const std::string& arguments) {
        // The tool's stderr is discarded. std::system returns a wait status rather than an exit
        // code, so the next line decodes it.
        int status = std::system((std::string(YK_PACK_TOOL) + " " + arguments + " 2>/dev/null").c_str());
        // Returns the tool's exit code, or -1 if the process did not exit normally.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static void write(const std::string& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary) << bytes;
    }

    std::filesystem::path m_dir;
};

TEST_F(Ykpack, EncodedPackagesLoadAndDecodeBack) {
    std::string source = fixture("site.lua");
    ASSERT_EQ(ykpack("encode " + fixturePath() + " " + path("site.ykpkg")), 0);
    std::string package = readFile(path("site.ykpkg"));
    EXPECT_NE(package, source);
    ScriptHandle script(YkLoadScript(package.data(), package.size()));
    ASSERT_TRUE(script);
    StrObject example;
    EXPECT_TRUE(script->GetExample(&example));
    EXPECT_EQ(example.value, "http://comic.test/book/42/");

    ASSERT_EQ(ykpack("decode " + path("site.ykpkg") + " " + path("site.lua")), 0);
    EXPECT_EQ(readFile(path("site.lua")), source);
}

TEST_F(Ykpack, BadInvocationsFailClearly) {
    write(path("nul.lua"), std::string("x = 1\0", 6));
    write(path("empty.lua"), "");
    // Exit code 2 is expected for a missing or unknown command. Code 1 is expected when the input
    // cannot be read, contains a zero byte or is empty, or when the output cannot be written.
    EXPECT_EQ(ykpack(""), 2);
    EXPECT_EQ(ykpack("pack a b"), 2);
    EXPECT_EQ(ykpack("encode " + path("missing.lua") + " " + path("out")), 1);
    EXPECT_EQ(ykpack("encode " + path("nul.lua") + " " + path("out")), 1);
    EXPECT_EQ(ykpack("encode " + path("empty.lua") + " " + path("out")), 1);
    // None of the refused encodes may leave an output file behind.
    EXPECT_FALSE(std::filesystem::exists(path("out")));
    EXPECT_EQ(ykpack("encode " + fixturePath() + " " + path("no/such/dir/out")), 1);
}

} // namespace
