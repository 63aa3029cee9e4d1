// A fresh folder per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

// Names each folder after the suite, test and process id under the system temp folder, so separate
// tests and separate test processes never share files.
class TempDir {
public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_path =
            std::filesystem::temp_directory_path() / (std::string("yk_lang_") + info->test_suite_name() +
                                                      "_" + info->name() + "_" + std::to_string(::getpid()));
        // Clears anything left by an earlier run that ended before its destructor ran.
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    // Copying is deleted because two owners would both remove the folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes `bytes` to `relative` (creating its folders) and returns the full path.
    std::string write(const std::string& relative, std::string_view bytes) const {
        auto path = m_path / relative;
        std::filesystem::create_directories(path.parent_path());
        // A temporary stream opens, writes and closes within this statement. Binary mode keeps
        // bytes such as CR untranslated.
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return path.string();
    }
    std::string path() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
};

// `text` as UTF-16LE with its byte-order mark.
inline std::string utf16leWithMark(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text)
        bytes += {char(unit & 0xFF), char(unit >> 8)};
    return bytes;
}
