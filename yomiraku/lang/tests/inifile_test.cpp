// The INI reader on text and on real files: line rules, matching, first-wins, numbers, encodings.
#include "lang/inifile.h"
#include "lang/text_codec.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

using Yomiraku::IniFile;

// Parses one text that exercises every line rule at once. A key before any section is dropped. The
// bracket line, keys and values are trimmed of spaces, tabs and CR. A line without '=' is skipped,
// and only the first '=' splits, so later ones stay in the value.
TEST(IniFile, LineRules) {
    IniFile ini;
    ini.parse("orphan=before any section\n"
              "  [Config]  \r\n"
              "\tFullDump = 1 \r\n"
              "no equals sign here\n"
              "\n"
              "Empty=\n"
              "Url=http://a/b?x=1=2\n"
              "[Scripts]\n"
              "[ Spaced ]\n"
              "k=v");
    // The bracket line is trimmed but the name inside the brackets is not, so " Spaced " is a name
    // of its own. Sections come back in order of first appearance, and an empty section is still
    // listed.
    EXPECT_EQ(ini.sections(), (std::vector<std::string>{"Config", "Scripts", " Spaced "}));
    EXPECT_EQ(ini.keys("Config"), (std::vector<std::string>{"FullDump", "Empty", "Url"}));
    EXPECT_EQ(ini.value("Config", "FullDump"), "1");
    EXPECT_EQ(ini.value("Config", "Url"), "http://a/b?x=1=2");
    EXPECT_EQ(ini.value(" Spaced ", "k"), "v"); // last line without a newline still counts
    EXPECT_TRUE(ini.hasSection("Scripts"));
    EXPECT_TRUE(ini.keys("Scripts").empty());
    // The orphan line's text never becomes a section; only bracketed names do.
    EXPECT_FALSE(ini.hasSection("orphan"));

    // An empty value is present, a missing one falls back.
    ASSERT_NE(ini.find("Config", "Empty"), nullptr);
    // find returns an entry for "Empty=" while value gives "", so an empty value counts as
    // present. The fallback applies only to an absent key or section.
    EXPECT_EQ(ini.value("Config", "Empty", "fb"), "");
    EXPECT_EQ(ini.find("Config", "Missing"), nullptr);
    EXPECT_EQ(ini.value("Config", "Missing", "fb"), "fb");
    EXPECT_EQ(ini.value("Nowhere", "FullDump", "fb"), "fb");
}

TEST(IniFile, FirstOccurrenceWinsAcrossReopenedSections) {
    IniFile ini;
    // The second [Messages] block adds its new keys to the first section instead of opening
    // another. The repeated ScriptError keeps its first value, so sections() counts two.
    ini.parse("[Messages]\nScriptError=first\n[Other]\nx=1\n[Messages]\nScriptError=second\nLate=yes\n");
    EXPECT_EQ(ini.value("Messages", "ScriptError"), "first");
    EXPECT_EQ(ini.value("Messages", "Late"), "yes");
    EXPECT_EQ(ini.keys("Messages"), (std::vector<std::string>{"ScriptError", "Late"}));
    EXPECT_EQ(ini.sections().size(), 2u);
}

TEST(IniFile, MatchingRules) {
    const char* text = "[Config]\nFullDump=1\n[config]\nfulldump=2\nOther=3\n";
    IniFile loose;
    loose.parse(text);
    // The default matching ignores case for both names, so [config] merges into [Config]. There
    // fulldump=2 is a duplicate dropped by first-wins, and Other arrives through the merged
    // section.
    EXPECT_EQ(loose.value("CONFIG", "fullDUMP"), "1");
    EXPECT_EQ(loose.value("config", "other"), "3");

    // With CaseSensitive the two sections stay apart and each keeps its own FullDump.
    IniFile exact(IniFile::Matching::CaseSensitive);
    exact.parse(text);
    EXPECT_EQ(exact.value("Config", "FullDump"), "1");
    EXPECT_EQ(exact.value("config", "fulldump"), "2");
    EXPECT_EQ(exact.find("CONFIG", "FullDump"), nullptr);
    EXPECT_EQ(exact.find("Config", "fulldump"), nullptr);
}

TEST(IniFile, IntValue) {
    struct Row {
        const char* value;
        int expected;
    };
    // The rows trace the number rules. A leading sign is accepted, and digits are read up to the
    // first non-digit, so "12abc" gives 12. Text with no digits, an empty value or a lone sign
    // gives the default -1. Values out of range clamp to INT_MAX or INT_MIN.
    const Row rows[] = {
        {"42", 42},
        {"-7", -7},
        {"+3", 3},
        {"12abc", 12},
        {"abc", -1},
        {"", -1},
        {"-", -1},
        {"99999999999", 2147483647},
        {"-99999999999", -2147483647 - 1},
        {"0", 0},
    };
    for (const Row& row : rows) {
        IniFile ini;
        // A fresh IniFile per row, so no earlier row's value can answer.
        ini.parse(std::string("[S]\nk=") + row.value + "\n");
        EXPECT_EQ(ini.intValue("S", "k", -1), row.expected) << "value '" << row.value << "'";
    }
    IniFile ini;
    // A never-parsed IniFile has no sections, so the default comes back.
    EXPECT_EQ(ini.intValue("S", "missing", 5), 5);
}

TEST(IniFile, ParseReplacesEarlierContents) {
    IniFile ini;
    ini.parse("[A]\nk=1\n");
    // The second parse starts from an empty table instead of merging into the first.
    ini.parse("[B]\nk=2\n");
    EXPECT_FALSE(ini.hasSection("A"));
    EXPECT_EQ(ini.value("B", "k"), "2");
}

TEST(IniFile, LoadFromDisk) {
    TempDir dir;
    IniFile ini;
    // The UTF-16LE file with its mark, CR LF line ends and a character outside the BMP.
    ASSERT_TRUE(
        ini.load(dir.write("utf16.ini", utf16leWithMark(u"[Global]\r\nLanguage=中文 \U0001F600\r\n"))));
    // The surrogate pair in the UTF-16 text decodes to one four-byte UTF-8 character, and the CR
    // before LF is trimmed away.
    EXPECT_EQ(ini.value("Global", "Language"), "中文 \U0001F600");

    // The UTF-8 mark is stripped, so the first line is still recognised as the section [Global].
    ASSERT_TRUE(ini.load(dir.write("utf8.ini", "\xEF\xBB\xBF[Global]\nLanguage=Français\n")));
    EXPECT_EQ(ini.value("Global", "Language"), "Français");

    // A failed load leaves no trace of the previous file.
    EXPECT_FALSE(ini.load(dir.path() + "/missing.ini"));
    // The failed load also emptied the table, not just returned false.
    EXPECT_FALSE(ini.hasSection("Global"));
    // A folder fails like a missing file, because readFileBytes accepts only regular files.
    EXPECT_FALSE(ini.load(dir.path()));

    // Success means the file could be read, not that it held anything: an empty file loads and
    // gives an empty table.
    EXPECT_TRUE(ini.load(dir.write("empty.ini", "")));
    EXPECT_TRUE(ini.empty());
}

TEST(TextDecoding, MarksAndFallbacks) {
    struct Row {
        std::string bytes;
        std::string expected;
    };
    // The mark picks the decoder: FF FE is UTF-16LE, FE FF is UTF-16BE, EF BB BF is UTF-8, and no
    // mark passes the text through. A dangling odd byte is dropped. A high surrogate not followed
    // by a low one becomes U+FFFD, and the next unit still decodes. Each invalid UTF-8 byte gets
    // its own U+FFFD, so C0 AF gives two. ED A0 80 gives three, because the lead is rejected as a
    // surrogate and each tail byte then fails alone.
    const Row rows[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB\xBFk=\xC3\xA9", "k=\xC3\xA9"},
        {std::string("\xFF\xFE"
                     "A\0\x2D\x4E",
                     6),
         "A\xE4\xB8\xAD"}, // "A中"
        {std::string("\xFE\xFF"
                     "\0A\x4E\x2D",
                     6),
         "A\xE4\xB8\xAD"}, // same, big-endian
        {std::string("\xFF\xFE"
                     "A\0B",
                     5),
         "A"}, // dangling odd byte
        {std::string("\xFF\xFE"
                     "\x00\xD8"
                     "A\0",
                     6),
         "\xEF\xBF\xBD"
         "A"}, // lone high surrogate
        {std::string("\xFF\xFE"
                     "\x00\xDC",
                     4),
         "\xEF\xBF\xBD"}, // lone low surrogate
        {"\xEF\xBB\xBF\xFF"
         "a\xC0\xAF",
         "\xEF\xBF\xBD"
         "a\xEF\xBF\xBD\xEF\xBF\xBD"},                                        // bad UTF-8
        {"\xEF\xBB\xBF\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // encoded surrogate
    };
    for (const Row& row : rows)
        EXPECT_EQ(Yomiraku::decodeTextFile(row.bytes), row.expected) << ::testing::PrintToString(row.bytes);
}

// On a bad byte, charsetToUtf8 emits U+FFFD, steps one byte and resets the converter, so 'b' after
// \xFF still decodes. A truncated trailing lead byte takes the same path, because every iconv
// error other than E2BIG is handled alike.
TEST(TextDecoding, LegacyCharsetThroughIconv) {
    // "中文" in GBK, then a byte that GBK cannot start a character with.
    EXPECT_EQ(Yomiraku::charsetToUtf8("\xD6\xD0\xCE\xC4", "GBK"), "中文");
    EXPECT_EQ(Yomiraku::charsetToUtf8("a\xFF"
                                      "b",
                                      "GBK"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated double-byte character at the end is marked, not dropped silently.
    EXPECT_EQ(Yomiraku::charsetToUtf8("a\xD6", "GBK"), "a\xEF\xBF\xBD");
    // Latin-1 through iconv; an unknown charset reads as UTF-8.
    EXPECT_EQ(Yomiraku::charsetToUtf8("caf\xE9", "ISO-8859-1"), "café");
    // iconv_open fails for an unknown name, and the bytes go through sanitizeUtf8 instead, so
    // valid UTF-8 comes out unchanged.
    EXPECT_EQ(Yomiraku::charsetToUtf8("caf\xC3\xA9", "NO-SUCH-CHARSET"), "café");
}
