// debug.ini switches, the on-demand entries and the writer thread, in a temporary data folder.
#include "settings/debug_options.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using Yomiraku::DebugOptions;

namespace {

class DebugOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place and creates the folder, so pattern then holds a fresh
        // path for each test.
        char pattern[] = "/tmp/yk_debug_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    // Truncates any earlier debug.ini, so one test can rewrite it between cases.
    void writeIni(const std::string& bytes) {
        std::ofstream(folder / "debug.ini", std::ios::binary) << bytes;
    }

    std::string readSaved(const std::string& name) {
        std::ifstream in(folder / "Save" / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path folder;
};

std::shared_ptr<const std::string> bytes(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

} // namespace

TEST_F(DebugOptionsTest, WithoutTheFileEverythingIsOff) {
    DebugOptions options(folder);
    EXPECT_FALSE(options.exists());
    EXPECT_EQ(options.flags(), 0u);
    EXPECT_EQ(options.startCommand(), "");
    EXPECT_EQ(options.localScript("abc"), "");
    EXPECT_FALSE(options.saveFile("config.txt", bytes("x")));
    // Without debug.ini not even the Save folder is created.
    EXPECT_FALSE(fs::exists(folder / "Save"));
}

TEST_F(DebugOptionsTest, ConfigIntegersBecomeFlagBits) {
    const struct {
        const char* config;
        unsigned flags;
    } cases[] = {
        {"Package=1\nFullDump=1", DebugOptions::kPackage | DebugOptions::kFullDump},
        {"SaveCloud=2\nsavecontext=-1", DebugOptions::kSaveCloud | DebugOptions::kSaveContext},
        {"Package=0\nSaveCloud=abc\nFullDump=", 0},
        {"", 0},
    };
    // Each case rewrites the ini and builds a new DebugOptions, since the flags are read only at
    // construction. The cases show that any nonzero integer turns a bit on (2 and -1 included),
    // that the key name matches in any letter case, and that text or an empty value reads as 0.
    for (const auto& c : cases) {
        writeIni(std::string("[Config]\n") + c.config + "\n");
        DebugOptions options(folder);
        EXPECT_TRUE(options.exists());
        EXPECT_EQ(options.flags(), c.flags) << c.config;
        EXPECT_TRUE(fs::is_directory(folder / "Save"));
    }
}

TEST_F(DebugOptionsTest, StartCommandAndLocalScriptsAreReadWhenAsked) {
    writeIni("[Config]\nStartCommand=http://comic.example/1\n");
    DebugOptions options(folder);
    EXPECT_EQ(options.startCommand(), "http://comic.example/1");

    // UTF-16LE with its mark, as a profile file written by a Windows editor would be.
    std::u16string text = u"\uFEFF[Config]\r\nStartCommand=" + std::u16string(300, u'\u6f2b') +
                          u"\r\n[Scripts]\r\nabc=local.lua\r\nmissing=gone.lua\r\n";
    // options was built before this rewrite, yet the checks below see the new contents, because
    // startCommand and localScript reopen the file on each call.
    writeIni(std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2));
    std::ofstream(folder / "local.lua") << "-- script";
    std::string expected;
    // Of the 300 characters written, only 259 come back, each as the three bytes appended here.
    for (int i = 0; i < 259; ++i)
        expected += "\xe6\xbc\xab";
    EXPECT_EQ(options.startCommand(), expected) << "at most 259 characters";
    // The relative value resolves against the data folder, while "missing" names a file that was
    // never created.
    EXPECT_EQ(options.localScript("abc"), (folder / "local.lua").string());
    EXPECT_EQ(options.localScript("missing"), "") << "only files that exist";
    EXPECT_EQ(options.localScript("unknown"), "");
}

TEST_F(DebugOptionsTest, WriterSavesFilesInOrderAndStaysInsideSave) {
    writeIni("[Config]\nSaveCloud=1\n");
    {
        DebugOptions options(folder);
        EXPECT_TRUE(options.saveFile("config.txt", bytes("first, longer content")));
        // The second write is shorter and ends in a NUL, so reading back exactly seven bytes shows
        // the length came from the string and the older, longer content is gone.
        EXPECT_TRUE(options.saveFile("config.txt", bytes(std::string("second\0", 7))));
        // The separator becomes "_", so this lands inside Save as .._escape.ctx. ".." alone writes
        // nothing, and a null bytes pointer still creates an empty file.
        EXPECT_TRUE(options.saveFile("../escape.ctx", bytes("volume")));
        EXPECT_TRUE(options.saveFile("..", bytes("nothing")));
        EXPECT_TRUE(options.saveFile("empty.txt", nullptr));
    } // the destructor lets every queued item run before the thread ends
    EXPECT_EQ(readSaved("config.txt"), std::string("second\0", 7)) << "created anew, not appended";
    EXPECT_EQ(readSaved(".._escape.ctx"), "volume");
    EXPECT_FALSE(fs::exists(folder / "escape.ctx"));
    EXPECT_TRUE(fs::exists(folder / "Save" / "empty.txt"));
    // The three files are config.txt, .._escape.ctx and empty.txt.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "Save"), fs::directory_iterator()), 3);
}
