// The data folder from the environment, the cached keys' defaults and the text helpers.
#include "settings/data_folder.h"
#include "settings/settings_cache.h"
#include "settings/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using namespace Yomiraku;

namespace {

// Sets (or, for null, unsets) environment variables for one scope and restores them after.
class ScopedEnv {
public:
    // Each old value is recorded before it is overridden. A null value unsets the variable rather
    // than setting it empty.
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            m_saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            value != nullptr ? setenv(name, value, 1) : unsetenv(name);
        }
    }
    // Restores every recorded variable, and unsets those that were unset before the scope.
    ~ScopedEnv() {
        for (const auto& [name, value] : m_saved)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

} // namespace

// The cases show the order. A non-empty YOMIRAKU_HOME is used as it is. Otherwise an absolute
// XDG_DATA_HOME gets "/yomiraku" appended. Otherwise HOME is joined with ".local/share/yomiraku".
TEST(DataFolder, ComesFromTheEnvironment) {
    const struct {
        const char* home;
        const char* xdg;
        const char* expected;
    } cases[] = {
        {"/data/yk", "/xdg", "/data/yk"},
        {"", "/xdg", "/xdg/yomiraku"},
        {nullptr, "/xdg", "/xdg/yomiraku"},
        {nullptr, "relative/xdg", "/home/u/.local/share/yomiraku"},
        {nullptr, "", "/home/u/.local/share/yomiraku"},
        {nullptr, nullptr, "/home/u/.local/share/yomiraku"},
    };
    for (const auto& c : cases) {
        // HOME is pinned so the fallback path is the same on every machine.
        ScopedEnv env{{"YOMIRAKU_HOME", c.home}, {"XDG_DATA_HOME", c.xdg}, {"HOME", "/home/u"}};
        EXPECT_EQ(dataFolder(), c.expected)
            << (c.home ? c.home : "(unset)") << " " << (c.xdg ? c.xdg : "(unset)");
    }
}

TEST(DataFolder, RelativeNamesResolveAgainstItAndItIsCreated) {
    char pattern[] = "/tmp/yk_settings_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    // Neither a nor b exists yet, so createDataFolder must make both.
    ScopedEnv env{{"YOMIRAKU_HOME", (root / "a" / "b").c_str()}};
    EXPECT_EQ(dataPath("Yomiraku.dat"), root / "a" / "b" / "Yomiraku.dat");
    EXPECT_EQ(dataPath("Languages/fr.ini"), root / "a" / "b" / "Languages" / "fr.ini");
    // An absolute name is returned as it stands, not joined to the data folder.
    EXPECT_EQ(dataPath("/etc/hosts"), "/etc/hosts");
    ASSERT_TRUE(createDataFolder());
    EXPECT_TRUE(std::filesystem::is_directory(root / "a" / "b"));
    std::filesystem::remove_all(root);
}

TEST(SettingsCache, DefaultsFollowTheLocaleAndStoredRowsWin) {
    const struct {
        const char* locale;
        const char* hideImport;
    } locales[] = {{"zh_CN.UTF-8", "0"}, {"zh_SG", "0"},       {"zh_TW.Big5", "0"}, {"zh_HK.UTF-8", "0"},
                   {"zh_MO", "0"},       {"en_US.UTF-8", "1"}, {"fr_FR@euro", "1"}, {"", "1"}};
    for (const auto& l : locales) {
        // LC_CTYPE and LANG are unset, so only LC_ALL decides. The empty LC_ALL leaves no locale
        // at all, which gives code page 0 and therefore "1".
        ScopedEnv env{{"LC_ALL", l.locale}, {"LC_CTYPE", nullptr}, {"LANG", nullptr}};
        EXPECT_EQ(cachedSettingDefaults("/d").at("HideImport"), l.hideImport) << l.locale;
    }

    SettingsCache cache;
    // Only RenameType and AutoPacking have rows here; the other keys fall back to their defaults.
    cache.load(cachedSettingDefaults("/d"), [](const std::string& key) -> std::optional<std::string> {
        if (key == "RenameType") return "2";
        if (key == "AutoPacking") return ""; // a row with an empty value is still a row
        return std::nullopt;
    });
    EXPECT_EQ(cache.lookup("RenameType"), "2");
    EXPECT_EQ(cache.lookup("AutoPacking"), "");
    EXPECT_EQ(cache.lookup("DownloadFolder"), "/d/Download/");
    // MinToTray has no default, so it is not cached and replaceIfCached refuses it.
    EXPECT_EQ(cache.lookup("MinToTray"), "");
    EXPECT_FALSE(cache.replaceIfCached("MinToTray", "1"));
    EXPECT_TRUE(cache.replaceIfCached("AutoPacking", "1"));
    EXPECT_EQ(cache.entries().size(), 4u);
    // The map is ordered by key, so its first entry is AutoPacking, which was just set to "1".
    EXPECT_EQ(cache.entries().begin()->second, "1");
}

TEST(Text, Utf8AndUtf16RoundTripAndMalformedInputBecomesReplacement) {
    const std::string samples[] = {"", "plain", "\xe6\xbc\xab\xe7\x94\xbb", "\xf0\x9f\x93\x9a books",
                                   "\xc3\xa9"};
    // Every well-formed sample, including a four-byte sequence, comes back byte for byte.
    for (const std::string& s : samples)
        EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(s)), s);
    // A four-byte sequence becomes one surrogate pair.
    EXPECT_EQ(utf8ToUtf16("\xf0\x9f\x93\x9a"), u"\U0001F4DA");

    const struct {
        const char* bytes;
        const char16_t* expected;
    } malformed[] = {
        {"a\377b", u"a\uFFFDb"},
        {"\xc0\xaf", u"\uFFFD\uFFFD"},           // overlong
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"}, // a surrogate
        {"\xe6\xbc", u"\uFFFD\uFFFD"},           // cut short
    };
    // Each byte that cannot start a sequence, and each lead whose sequence is rejected, yields its
    // own U+FFFD. That is why the overlong case gives two and the surrogate case gives three.
    for (const auto& m : malformed)
        EXPECT_EQ(utf8ToUtf16(m.bytes), m.expected) << m.bytes;
    // A high surrogate with no low one after it becomes U+FFFD, and the next unit still converts.
    EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xef\xbf\xbdx");
}

TEST(Text, DecimalNumbersAndCodePages) {
    const struct {
        const char* text;
        int value;
    } numbers[] = {{"42", 42},
                   {"  -3x", -3},
                   {"+0", 0},
                   {"x1", 0},
                   {"", 0},
                   {"2147483647", 2147483647},
                   {"-2147483648", -2147483647 - 1},
                   {"123456789012", 2147483647},
                   {"-99999999999", -2147483647 - 1}};
    // Reading stops at the first non-digit, and values outside int clamp to its limits rather than
    // wrapping.
    for (const auto& n : numbers)
        EXPECT_EQ(parseDecimal(n.text), n.value) << n.text;

    // Code page 936 goes through iconv as GBK, while 65001 is copied untouched.
    EXPECT_EQ(codePageToUtf8("\xc2\xfe\xbb\xad", 936), "\xe6\xbc\xab\xe7\x94\xbb");
    EXPECT_EQ(codePageToUtf8("caf\xe9", 1252), "caf\xc3\xa9");
    EXPECT_EQ(codePageToUtf8("caf\xc3\xa9", 65001), "caf\xc3\xa9");
    EXPECT_EQ(codePageToUtf8("\xff\xff", 936), "\xff\xff") << "bytes that do not convert stay as they are";
}
