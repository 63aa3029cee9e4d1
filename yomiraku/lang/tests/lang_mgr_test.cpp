// The language manager against the real built-in files and real "Languages" folders on disk.
#include "lang/lang_mgr.h"
#include "lang/placeholders.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

using ::testing::ElementsAre;
using ::testing::Field;
using Yomiraku::IniFile;

namespace {

using Key = std::pair<std::string, std::string>;

// Flattens a table into (section, key) pairs in the order of sections() and then keys(). Two
// tables therefore compare equal only when their entries appear in the same order.
std::vector<Key> allKeys(const IniFile& table) {
    std::vector<Key> keys;
    for (const std::string& section : table.sections())
        for (const std::string& key : table.keys(section))
            keys.emplace_back(section, key);
    return keys;
}

// Every "%WORD%" of capital letters in text. A plain scan rather than <regex>, whose inlined
// automaton trips GCC 12's -Wmaybe-uninitialized in optimised sanitizer builds.
std::multiset<std::string> placeholdersOf(const std::string& text) {
    // A multiset, so repeats count: "%BR%%BR%" gives two entries, and a translation must keep
    // both.
    std::multiset<std::string> names;
    // From each '%' the scan collects capital letters. If a '%' closes at least one letter, it
    // records "%WORD%" with both delimiters. Otherwise it moves on to the next '%' after the
    // opening one.
    for (std::size_t open = text.find('%'); open != std::string::npos;) {
        std::size_t close = open + 1;
        while (close < text.size() && text[close] >= 'A' && text[close] <= 'Z')
            ++close;
        // close > open + 1 rejects "%%". In "%%A%%" the first '%' is skipped, the second opens
        // "%A%", and the last '%' closes nothing.
        if (close < text.size() && text[close] == '%' && close > open + 1) {
            names.insert(text.substr(open, close - open + 1));
            // Resuming past the closing '%' stops it from opening a new name, so "%A%B%" yields
            // only "%A%".
            open = text.find('%', close + 1);
        } else {
            // A '%' followed by anything but a capital-letter run and '%' is plain text, as in
            // "100% ".
            open = text.find('%', open + 1);
        }
    }
    return names;
}

// Matches one Language entry by code and display name. Used inside ElementsAre, the order of the
// list is checked too.
auto language(const std::string& code, const std::string& name) {
    return AllOf(Field(&YkLangMgr::Language::code, code), Field(&YkLangMgr::Language::displayName, name));
}

} // namespace

TEST(BuiltinLanguages, BothFilesHoldTheSameKeysButTheTwoNamedOnes) {
    // An unknown name yields empty bytes rather than an error.
    std::string_view enBytes = Yomiraku::builtinLanguageFile("EN.INI");
    std::string_view zhBytes = Yomiraku::builtinLanguageFile("zh-cn.ini");
    ASSERT_FALSE(enBytes.empty());
    ASSERT_TRUE(zhBytes.starts_with("\xFF\xFE")) << "the Chinese file is UTF-16LE with its mark";
    EXPECT_TRUE(Yomiraku::builtinLanguageFile("FR.INI").empty());

    IniFile en = Yomiraku::parseLanguageFile(enBytes);
    IniFile zh = Yomiraku::parseLanguageFile(zhBytes);
    std::vector<Key> enKeys = allKeys(en), zhKeys = allKeys(zh);
    // The size floor and the first and last keys show that the parse covered both ends of the
    // English file.
    ASSERT_GT(enKeys.size(), 150u);
    EXPECT_EQ(enKeys.front(), Key("Global", "Language"));
    EXPECT_EQ(enKeys.back(), Key("CrashDlg", "Prompt"));

    // std::erase removes every equal pair; here that is the one key only English has and the one
    // only Chinese has. The rest must match in the same order.
    std::erase(enKeys, Key("CheckUpdateDlg", "Unknown"));
    std::erase(zhKeys, Key("DownloadView", "Finished"));
    EXPECT_EQ(enKeys, zhKeys);
    EXPECT_EQ(en.value("CheckUpdateDlg", "Unknown"), "Unknown error.");
    EXPECT_EQ(zh.find("CheckUpdateDlg", "Unknown"), nullptr);
    EXPECT_EQ(en.find("DownloadView", "Finished"), nullptr);
    EXPECT_FALSE(zh.value("DownloadView", "Finished").empty());

    // Every text is there and a translation keeps exactly the placeholders of the English text.
    for (const Key& key : enKeys) {
        // Labels every failure inside the loop with its section/key.
        SCOPED_TRACE(key.first + "/" + key.second);
        EXPECT_FALSE(en.value(key.first, key.second).empty());
        // Compared as multisets, so a translation may reorder placeholders but not drop or repeat
        // one.
        EXPECT_EQ(placeholdersOf(zh.value(key.first, key.second)),
                  placeholdersOf(en.value(key.first, key.second)));
        // Only the product name and the import folder (a name stored in user data) stay in English.
        if (key != Key("Global", "Name") && key != Key("Favorites", "ImpFolder")) {
            // A byte with the high bit set means at least one non-ASCII character, which is taken
            // as the sign that the text was translated.
            EXPECT_TRUE(std::ranges::any_of(zh.value(key.first, key.second), [](char c) { return c & 0x80; }))
                << "untranslated: " << zh.value(key.first, key.second);
        }
    }

    EXPECT_EQ(en.value("Messages", "ScriptError"), "Script error, please check your local script.");
    EXPECT_EQ(zh.value("Global", "Language"), "简体中文");
    EXPECT_EQ(en.value("Messages", "AdultEnsure"),
              "%DOMAIN% is for adults only. Before analyzing, please ensure that you are 18 or older.%BR%%BR%"
              "Click \"Yes\" to go on analyzing,%BR%Click \"No\" to cancel.");
    // The C++ literal "\\" is one backslash, so the reader keeps backslashes in values as they
    // are.
    EXPECT_EQ(en.value("SettingsDlg", "1246"), "Create 2-Level Folders like \"DragonBall\\Vol1\"");
    EXPECT_THAT(en.value("CrashDlg", "Prompt"),
                ::testing::StartsWith("Yomiraku has encountered a fatal error and will exit.%BR%%BR%A crash "
                                      "info file \"YkCrash.dmp\" is generated, please send it to "));
    // The default folders are split at ASCII commas in every language.
    std::string folders = zh.value("Favorites", "DefFolders");
    // Six ASCII commas split the value into seven folder names; a full-width comma would not
    // count.
    EXPECT_EQ(std::count(folders.begin(), folders.end(), ','), 6);
}

// uiCode turns language_TERRITORY into a hyphenated tag and drops any .charset or @modifier. C,
// C.UTF-8, POSIX and the empty name become en-US. builtinCode is zh-cn only for zh with a
// territory, so bare "zh" gets en like every other language.
TEST(LocaleLanguage, CodesFromLocaleNames) {
    struct Row {
        const char* locale;
        const char* uiCode;
        const char* builtinCode;
    };
    const Row rows[] = {
        {"zh_CN.UTF-8", "zh-CN", "zh-cn"},
        {"zh_SG.GBK", "zh-SG", "zh-cn"},
        {"zh_TW.Big5", "zh-TW", "zh-cn"},
        {"zh_HK.UTF-8", "zh-HK", "zh-cn"},
        {"zh_MO", "zh-MO", "zh-cn"},
        {"ja_JP.eucJP", "ja-JP", "en"},
        {"de_DE@euro", "de-DE", "en"},
        {"en_US.UTF-8", "en-US", "en"},
        {"fr", "fr", "en"},
        {"zh", "zh", "en"},
        {"C", "en-US", "en"},
        {"C.UTF-8", "en-US", "en"},
        {"POSIX", "en-US", "en"},
        {"", "en-US", "en"},
    };
    for (const Row& row : rows) {
        Yomiraku::LocaleLanguage language = Yomiraku::languageFromLocale(row.locale);
        EXPECT_EQ(language.uiCode, row.uiCode) << row.locale;
        EXPECT_EQ(language.builtinCode, row.builtinCode) << row.locale;
    }
}

// With no Languages folder, the built-in English table is both the base and the selection.
TEST(YkLangMgr, EnglishSystemWithoutLanguagesFolder) {
    TempDir dir;
    YkLangMgr mgr(dir.path(), "en_GB.UTF-8");
    EXPECT_EQ(mgr.builtinCode(), "en");
    EXPECT_EQ(mgr.selectedCode(), "en");
    EXPECT_EQ(mgr.Translate("Messages", "OpenDBFailed", false),
              "Failed to initialize, cannot open database.");
    EXPECT_EQ(mgr.Translate("Messages", "ScriptError", false),
              "Script error, please check your local script.");
    // A missing key answers with itself only when asked to (the web pages' "langString" does).
    EXPECT_EQ(mgr.Translate("Messages", "NoSuchKey", true), "NoSuchKey");
    EXPECT_EQ(mgr.Translate("Messages", "NoSuchKey", false), "");
    // Unlike IniFile's default matching, the lowercase section misses here, so the key itself
    // comes back.
    EXPECT_EQ(mgr.Translate("messages", "OpenDBFailed", true), "OpenDBFailed") << "names match exactly";
    // The only entry is the built-in language, its display name followed by the system-default
    // label.
    EXPECT_THAT(mgr.GetLanguages(), ElementsAre(language("en", "English (System Default)")));
}

TEST(YkLangMgr, ChineseSystemUsesTheChineseBuiltinFile) {
    TempDir dir;
    YkLangMgr mgr(dir.path(), "zh_TW.Big5");
    EXPECT_EQ(mgr.builtinCode(), "zh-cn");
    EXPECT_EQ(mgr.selectedCode(), "zh-cn");
    EXPECT_EQ(mgr.Translate("Messages", "OpenDBFailed", false), "初始化失败，无法打开数据库。");
    // The system-default label is translated as well, with full-width parentheses.
    EXPECT_THAT(mgr.GetLanguages(), ElementsAre(language("zh-cn", "简体中文（系统默认）")));
}

TEST(YkLangMgr, LanguageListFromTheLanguagesFolder) {
    TempDir dir;
    dir.write("Languages/fr.ini", "\xEF\xBB\xBF[Global]\nLanguage=Français\n");
    dir.write("Languages/DE.INI", utf16leWithMark(u"[Global]\r\nLanguage=Deutsch\r\n"));
    dir.write("Languages/it.ini", "[global]\nlanguage=Italiano\n"); // the display name is read like a profile
    dir.write("Languages/en.ini", "[Global]\nLanguage=English, again\n");
    dir.write("Languages/nl.ini", "[Global]\nName=Yomiraku\n");
    dir.write("Languages/pt.ini", "[Global]\nLanguage=\n");
    dir.write("Languages/es.txt", "[Global]\nLanguage=Español\n");
    dir.write("Languages/ru.ini/inner", "a folder named like a language file");
    dir.write("Languages/.ini", "[Global]\nLanguage=Nameless\n");

    // The built-in entry comes first, then the files in order of code, each code being the
    // lowercased file stem. A file is listed only if it is a regular *.ini with a non-empty stem
    // and a non-empty Global/Language. That key is matched without case. en.ini adds no second
    // entry for the code the built-in language already holds.
    YkLangMgr mgr(dir.path(), "en_US.UTF-8");
    EXPECT_THAT(mgr.GetLanguages(),
                ElementsAre(language("en", "English (System Default)"), language("de", "Deutsch"),
                            language("fr", "Français"), language("it", "Italiano")));

    // Every listed code can be selected, whatever the case of its file name.
    EXPECT_TRUE(mgr.SelectLanguage("de"));
    EXPECT_EQ(mgr.Translate("Global", "Language", false), "Deutsch");

    // The list is built once: a file added later shows at the next start.
    dir.write("Languages/ja.ini", "[Global]\nLanguage=日本語\n");
    // GetLanguages returns the list cached by its first call, so ja.ini is not seen.
    EXPECT_EQ(mgr.GetLanguages().size(), 4u);
}

// Eight threads call GetLanguages at once. All must receive the same address, so the list is built
// once and handed out by reference.
TEST(YkLangMgr, LanguageListIsBuiltOnceUnderConcurrentCallers) {
    TempDir dir;
    dir.write("Languages/fr.ini", "[Global]\nLanguage=Français\n");
    YkLangMgr mgr(dir.path(), "en_US.UTF-8");
    std::vector<const std::vector<YkLangMgr::Language>*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = &mgr.GetLanguages(); });
    for (auto& t : threads)
        t.join();
    for (const auto* list : seen) {
        EXPECT_EQ(list, seen[0]);
        EXPECT_EQ(list->size(), 2u);
    }
}

TEST(YkLangMgr, SelectLanguage) {
    TempDir dir;
    dir.write("Languages/fr.ini", "[Global]\nLanguage=Français\n"
                                  "[Messages]\nOpenDBFailed=Échec de l'initialisation.\nDelFav=\n");
    YkLangMgr mgr(dir.path(), "en_US.UTF-8");
    ASSERT_EQ(mgr.selectedCode(), "en");

    // Unknown codes, the empty code and anything with path separators or parent references are
    // refused. Each refusal leaves English in effect.
    for (const char* bad : {"xx", "", "../Languages/fr", "Languages/fr", "fr\\..\\fr"}) {
        EXPECT_FALSE(mgr.SelectLanguage(bad)) << bad;
        EXPECT_EQ(mgr.selectedCode(), "en");
        EXPECT_EQ(mgr.Translate("Global", "Language", false), "English");
    }

    // The uppercase code still selects fr.ini, and selectedCode reports it as "fr".
    ASSERT_TRUE(mgr.SelectLanguage("FR"));
    EXPECT_EQ(mgr.selectedCode(), "fr");
    EXPECT_EQ(mgr.Translate("Messages", "OpenDBFailed", false), "Échec de l'initialisation.");
    // Keys the file lacks come from the built-in table; an empty entry is still an entry.
    EXPECT_EQ(mgr.Translate("ToolBar", "40003", false), "Settings");
    // DelFav= is an entry with an empty value, so Translate returns "" even with key fallback on.
    EXPECT_EQ(mgr.Translate("Messages", "DelFav", true), "");
    ASSERT_NE(mgr.lookup("Messages", "DelFav"), nullptr);
    // lookup returns null only when neither table has the key.
    EXPECT_EQ(mgr.lookup("Messages", "Nothing"), nullptr);

    // A failed selection keeps the language in effect.
    EXPECT_FALSE(mgr.SelectLanguage("de"));
    EXPECT_EQ(mgr.selectedCode(), "fr");
    EXPECT_EQ(mgr.Translate("Global", "Language", false), "Français");
}

// At startup the full locale tag is tried first (fr-ca), then the bare language (fr), and
// otherwise the built-in en stays.
TEST(YkLangMgr, StartupSelectsTheInterfaceLanguageThenItsLanguageAlone) {
    TempDir dir;
    dir.write("Languages/fr.ini", "[Global]\nLanguage=Français\n");
    // Before fr-ca.ini exists, fr_CA falls back to fr.ini.
    EXPECT_EQ(YkLangMgr(dir.path(), "fr_CA.UTF-8").selectedCode(), "fr");
    dir.write("Languages/fr-ca.ini", "[Global]\nLanguage=Français (Canada)\n");
    EXPECT_EQ(YkLangMgr(dir.path(), "fr_CA.UTF-8").selectedCode(), "fr-ca");
    EXPECT_EQ(YkLangMgr(dir.path(), "fr_BE.UTF-8").selectedCode(), "fr");
    EXPECT_EQ(YkLangMgr(dir.path(), "de_DE.UTF-8").selectedCode(), "en");
}

// applyStoredLanguage returns a code to store when the stored value is empty or cannot be applied,
// and nullopt when the stored code was applied.
TEST(YkLangMgr, StoredLanguageAtStartup) {
    TempDir dir;
    dir.write("Languages/fr.ini", "[Global]\nLanguage=Français\n");
    dir.write("Languages/de.ini", "[Global]\nLanguage=Deutsch\n");

    {
        YkLangMgr mgr(dir.path(), "fr_FR.UTF-8");
        // fr was already selected from the locale at construction, so that is what gets stored.
        EXPECT_EQ(mgr.applyStoredLanguage(""), "fr") << "nothing stored: the language in effect is stored";
    }
    {
        YkLangMgr mgr(dir.path(), "fr_FR.UTF-8");
        EXPECT_EQ(mgr.applyStoredLanguage("de"), std::nullopt);
        EXPECT_EQ(mgr.selectedCode(), "de");
        EXPECT_EQ(mgr.Translate("Global", "Language", false), "Deutsch");
    }
    {
        // The stored language is gone and the built-in code has no file: the built-in language is
        // stored and is what the user sees, not the locale's file selected earlier.
        YkLangMgr mgr(dir.path(), "fr_FR.UTF-8");
        // ja has no file, so the manager drops back to the built-in en rather than keeping fr, and
        // asks for en to be stored.
        EXPECT_EQ(mgr.applyStoredLanguage("ja"), "en");
        EXPECT_EQ(mgr.selectedCode(), "en");
        EXPECT_EQ(mgr.Translate("Global", "Language", false), "English");
    }
    dir.write("Languages/en.ini", "[Global]\nLanguage=English (custom)\n");
    {
        YkLangMgr mgr(dir.path(), "fr_FR.UTF-8");
        EXPECT_EQ(mgr.applyStoredLanguage("ja"), "en");
        // With en.ini present, falling back to en selects that file, and its text overrides the
        // built-in table.
        EXPECT_EQ(mgr.Translate("Global", "Language", false), "English (custom)");
    }
}

TEST(LanguageTranslator, CrashDialogStyleUse) {
    // The crash dialog has no manager: it loads the built-in table and the named file itself.
    TempDir dir;
    dir.write("Languages/zh-cn.ini", utf16leWithMark(u"[CrashDlg]\r\nCaption=致命错误\r\n"));
    Nimbrel::LanguageTranslator translator;
    // The built-in table is the base; the selected file lies over it and answers first.
    translator.loadBuiltinTable("en");
    // Finds the file for the code inside the folder's Languages subfolder; empty when there is
    // none.
    auto path = Yomiraku::findLanguageFile(dir.path(), "zh-cn");
    ASSERT_TRUE(path);
    ASSERT_TRUE(translator.loadSelectedTable(*path));
    EXPECT_EQ(translator.Translate("CrashDlg", "Caption", true), "致命错误");
    // CrashDlg/2 is absent from the file, so the built-in English table answers.
    EXPECT_EQ(translator.Translate("CrashDlg", "2", true), "Close");
    EXPECT_FALSE(translator.loadSelectedTable(dir.path() + "/Languages/missing.ini"));
    // The failed load kept the previously selected table.
    EXPECT_EQ(translator.Translate("CrashDlg", "Caption", true), "致命错误");

    // Unknown built-in codes leave an empty base table, so lookups answer with their keys.
    translator.loadBuiltinTable("xx");
    translator.clearSelectedTable();
    // With an empty base and no selected table, only key fallback remains.
    EXPECT_EQ(translator.Translate("CrashDlg", "Prompt", true), "Prompt");

    // Standard button captions for controls that have neither text nor entry.
    EXPECT_EQ(translator.standardButtonText(1), "OK");
    EXPECT_EQ(translator.standardButtonText(11), "Continue");
    // 0 and 12 give an empty caption.
    EXPECT_EQ(translator.standardButtonText(0), "");
    EXPECT_EQ(translator.standardButtonText(12), "");
}

TEST(Placeholders, FillRules) {
    using Yomiraku::LineBreaks;
    struct Row {
        std::string text;
        std::vector<std::pair<std::string, std::string>> values;
        LineBreaks breaks;
        std::string expected;
    };
    // Each known placeholder is replaced wherever it appears, and inserted values are never
    // scanned again. Unknown names and unclosed marks stay as written. %BR% becomes CR LF only
    // with LineBreaks::CrLf, and then only where it appears in the original text, not inside a
    // value.
    const Row rows[] = {
        {"", {{"%A%", "x"}}, LineBreaks::Keep, ""},
        {"no marks", {{"%A%", "x"}}, LineBreaks::Keep, "no marks"},
        {"%A% and %A%%A%", {{"%A%", "x"}}, LineBreaks::Keep, "x and xx"},
        // Values are not scanned again, whichever placeholder they mention.
        {"%DOMAIN%|%NAME%",
         {{"%DOMAIN%", "%NAME%"}, {"%NAME%", "%DOMAIN%"}},
         LineBreaks::Keep,
         "%NAME%|%DOMAIN%"},
        {"%%A%%", {{"%A%", "x"}}, LineBreaks::Keep, "%x%"},
        {"100% %UNKNOWN% %A", {{"%A%", "x"}}, LineBreaks::Keep, "100% %UNKNOWN% %A"},
        {"%CUR%/%TOTAL%", {{"%CUR%", "3"}, {"%TOTAL%", "10"}}, LineBreaks::Keep, "3/10"},
        {"%A%", {{"%A%", ""}}, LineBreaks::Keep, ""},
        {"a%BR%%BR%b", {}, LineBreaks::CrLf, "a\r\n\r\nb"},
        {"a%BR%b", {}, LineBreaks::Keep, "a%BR%b"},
        {"%A%%BR%", {{"%A%", "%BR%"}}, LineBreaks::CrLf, "%BR%\r\n"},
        {"%BR", {}, LineBreaks::CrLf, "%BR"},
    };
    for (const Row& row : rows) {
        // fillPlaceholders takes an initializer list; feed up to two values through it.
        auto value = [&](std::size_t i) {
            // An unused slot gets a default Placeholder, which the expected results show changes
            // nothing.
            return i < row.values.size() ? Yomiraku::Placeholder{row.values[i].first, row.values[i].second}
                                         : Yomiraku::Placeholder{};
        };
        EXPECT_EQ(Yomiraku::fillPlaceholders(row.text, {value(0), value(1)}, row.breaks), row.expected)
            << row.text;
    }
    // The two-argument form, as used for the system-default label.
    EXPECT_EQ(Yomiraku::fillPlaceholders("%LANGNAME% (System Default)", {{"%LANGNAME%", "English"}}),
              "English (System Default)");
}
