// The streaming parser and the chunked serializer, including documents nested a million levels deep.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// name is only printed when a row fails.
struct ParseRow {
    const char* name;
    std::string input;
    std::optional<std::string> expected; // serialized result, or nothing when parsing must fail
};

// Spelled out so rows that must fail read plainly.
const std::optional<std::string> kFails = std::nullopt;

} // namespace

TEST(JsonParse, DocumentsAndTheirSerializedForm) {
    using namespace std::string_literals;
    const ParseRow rows[] = {
        {"trailing comma", "[1,2,]", "[1,2]"},
        {"trailing comma in dictionary", R"({"a":1,})", R"({"a":1})"},
        {"empty array", "[]", "[]"},
        {"empty dictionary", " { } ", "{}"},
        {"stray bytes after a value are skipped", "[1 2]", "[1]"},
        {"stray bytes before a key are skipped", R"({x "a":1})", R"({"a":1})"},
        {"second member without comma is skipped", R"({"a":1 "b":2})", R"({"a":1})"},
        {"integer zero", "0", "0"},
        {"double zero", "0.0", "0.000000"},
        {"largest integer", "2147483647", "2147483647"},
        {"smallest integer", "-2147483648", "-2147483648"},
        {"integer overflow", "2147483648", kFails},
        {"negative integer overflow", "[-2147483649]", kFails},
        {"fraction", "1.5", "1.500000"},
        {"exponent", "1e5", "100000.000000"},
        {"negative exponent", "[-25E-1]", "[-2.500000]"},
        {"double overflow", "1e400", kFails},
        {"double underflow is zero", "1e-400", "0.000000"},
        {"strtol stops at the first non-digit", "[12-3]", "[12]"},
        {"lone minus", "[-]", kFails},
        {"plus cannot start a value", "[+1]", kFails},
        {"empty key", R"({"":1})", kFails},
        {"key that starts with NUL is empty", "{\"\0a\":1}"s, kFails},
        {"key ends at its first NUL", "{\"a\0b\":1}"s, R"({"a":1})"},
        {"last duplicate key wins", R"({"a":1,"a":[2]})", R"({"a":[2]})"},
        {"nested", R"({"a":{"b":[true,false,null,"s"]}})", R"({"a":{"b":[true,false,null,"s"]}})"},
        {"value may be missing before a close", R"({"a":})", "{}"},
        {"empty input", "", kFails},
        {"only blanks", " \r\n\t", kFails},
        {"ends inside array", "[1", kFails},
        {"ends after comma", "[1,", kFails},
        {"ends after key and colon", R"({"a":)", kFails},
        {"ends after key", R"({"a")", kFails},
        {"ends inside string", R"(["abc)", kFails},
        {"ends inside escape", R"(["\u00)", kFails},
        {"key without colon", R"({"a" 1})", kFails},
        {"mismatched close", "[1}", kFails},
        {"close without open", "]", kFails},
        {"comma cannot start a value", "[,1]", kFails},
        {"scalar true", "true", "true"},
        {"scalar string", R"( "x" )", R"("x")"},
        {"scalar number then blanks", "-12 \n", "-12"},
        {"true followed by a word", "true false", kFails},
        {"scalar followed by a comma and another value", "1, 2", kFails},
        {"misspelled literal", "[tru]", kFails},
        {"unknown letters", "[yes]", kFails},
        {"bytes after the document are not read", "[1]xyz", "[1]"},
        {"NUL and blanks between tokens", "\0 [\t1,\r\n\0 2 ]"s, "[1,2]"},
        {"simple escapes", R"(["\b\f\n\r\t\"\\\/\q"])", R"(["\b\f\n\r\t\"\\/q"])"},
        {"unicode escape to two bytes", R"(["\u00e9"])", "[\"\xc3\xa9\"]"},
        {"unicode escape to one byte", R"(["\u0041"])", R"(["A"])"},
        {"unicode escape to three bytes", R"(["\u4E2D"])", "[\"\xe4\xb8\xad\"]"},
        {"surrogates are not paired", R"(["\ud83d\ude00"])", "[\"\xed\xa0\xbd\xed\xb8\x80\"]"},
        {"unicode zero appends nothing", R"(["a\u0000b"])", R"(["ab"])"},
        {"short hex reads what strtol reads", R"(["\u4g..x"])", "[\"\x04x\"]"},
        {"raw control and high bytes pass through", "[\"\x01\xff\"]", "[\"\x01\xff\"]"},
    };
    // roundTrip's result is compared with an optional, so a failed parse must give nullopt and not
    // an empty string.
    for (const ParseRow& row : rows)
        EXPECT_EQ(roundTrip(row.input), row.expected) << row.name;
}

TEST(JsonParse, NumbersKeepTheirKind) {
    struct Row {
        const char* text;
        bool integer;
        double value;
    } rows[] = {
        {"0", true, 0}, {"0.0", false, 0}, {"1e5", false, 100000.0}, {"-7", true, -7}, {"2.", false, 2}};
    for (const Row& r : rows) {
        ValuePtr v = parseText(r.text);
        ASSERT_TRUE(v) << r.text;
        EXPECT_EQ(getValueType(v.get()), kJsonNumber);
        // "0" and "0.0" hold equal values, so only isInteger tells them apart.
        EXPECT_EQ(isInteger(v.get()), r.integer) << r.text;
        EXPECT_EQ(toNumber(v.get()), r.value) << r.text;
    }
}

TEST(JsonParse, StringsKeepEmbeddedNulBytesAndLength) {
    // The explicit length 5 lets the embedded NUL reach the parser; the length of 3 counts it, and
    // comparing 4 bytes also checks the terminating NUL.
    ValuePtr v = parseText(std::string("\"a\0b\"", 5));
    ASSERT_TRUE(v);
    EXPECT_EQ(getStringLength(v.get()), 3u);
    EXPECT_EQ(std::memcmp(getCString(v.get()), "a\0b", 4), 0);
}

// The document starts with '{', so every cut, including the empty one at n = 0, leaves a container
// open and must fail.
TEST(JsonParse, EveryProperPrefixOfAContainerFails) {
    const std::string doc = R"({"k":[1,-2.5,"s\u00e9\"",true,null,{}],"z":"x"})";
    ASSERT_TRUE(parseText(doc));
    for (size_t n = 0; n < doc.size(); ++n)
        EXPECT_FALSE(parseText(doc.substr(0, n))) << n;
}

TEST(JsonParse, LongStringsAndArraysCrossTheReadBuffer) {
    std::string text(100000, 'x');
    // The two-character escape becomes one byte, so the parsed length is one less than the text
    // and byte 5000 is a newline.
    text[5000] = '\\';
    text[5001] = 'n';
    ValuePtr v = parseText("\"" + text + "\"");
    ASSERT_TRUE(v);
    EXPECT_EQ(getStringLength(v.get()), text.size() - 1);
    EXPECT_EQ(getCString(v.get())[5000], '\n');

    std::string array = "[";
    // Each number is followed by a comma, and the trailing one before ']' is accepted, so 50000
    // members result.
    for (int i = 0; i < 50000; ++i)
        array += std::to_string(i) + ",";
    ValuePtr a = parseText(array + "]");
    ASSERT_TRUE(a);
    EXPECT_EQ(getArraySize(a.get()), 50000u);
}

TEST(JsonParse, HandleLifecycle) {
    EXPECT_EQ(startParseFile("/etc/hostname"), nullptr);
    // A null buffer fails even with a nonzero length.
    EXPECT_EQ(startParseMemory(nullptr, 3), nullptr);
    EXPECT_EQ(jsonParse(nullptr), nullptr);
    // finishParsing takes both a null argument and a pointer to null without effect.
    finishParsing(nullptr);
    JsonParser* none = nullptr;
    finishParsing(&none);

    // Length 0 reads up to the NUL; a handle parses one document after another.
    JsonParser* p = startParseMemory("[1] [2]", 0);
    ASSERT_NE(p, nullptr);
    // The handle keeps its position, so the second call resumes after "[1]" and the third finds
    // only the end.
    ValuePtr first(jsonParse(p)), second(jsonParse(p));
    EXPECT_EQ(serialize(first.get()), "[1]");
    EXPECT_EQ(serialize(second.get()), "[2]");
    EXPECT_EQ(jsonParse(p), nullptr);
    finishParsing(&p);
    // finishParsing also clears the caller's pointer.
    EXPECT_EQ(p, nullptr);
}

TEST(JsonSerialize, ScalarsAndQuoting) {
    ValuePtr arr(newArrayValue());
    insertArrayMember(arr.get(), -1, newIntegerValue(-42));
    insertArrayMember(arr.get(), -1, newNumberValue(1.5));
    insertArrayMember(arr.get(), -1, newNumberValue(-0.25));
    insertArrayMember(arr.get(), -1, newNumberValue(1e20));
    insertArrayMember(arr.get(), -1, newNumberValue(1e-9));
    insertArrayMember(arr.get(), -1, newStringValue("\b\t\n\f\r\"\\/\x01\x7f\xc3\xa9", 0));
    insertArrayMember(arr.get(), -1, newBooleanValue(false));
    insertArrayMember(arr.get(), -1, newNullValue());
    // Doubles get six fraction digits, so 1e-9 prints as 0.000000 and 1e20 as all its digits; only
    // the named controls, quote and backslash are escaped, while '/', 0x01, 0x7f and UTF-8 bytes
    // pass through.
    EXPECT_EQ(serialize(arr.get()), "[-42,1.500000,-0.250000,100000000000000000000.000000,0.000000,"
                                    "\"\\b\\t\\n\\f\\r\\\"\\\\/\x01\x7f\xc3\xa9\",false,null]");
}

TEST(JsonSerialize, OutputThatReadersWouldRejectIsMended) {
    ValuePtr arr(newArrayValue());
    // Infinity and NaN are both written as null.
    insertArrayMember(arr.get(), -1, newNumberValue(INFINITY));
    insertArrayMember(arr.get(), -1, newNumberValue(NAN));
    insertArrayMember(arr.get(), -1, newStringValue("a\0b", 3));
    // Chunks are NUL-terminated, so a raw NUL would cut the text short.
    EXPECT_EQ(serialize(arr.get()), R"([null,null,"a\u0000b"])");
}

TEST(JsonSerialize, MembersOfARootAreWrittenWithoutTheirKey) {
    ValuePtr doc = parseText(R"({"a":{"b":1}})");
    JsonValue* a;
    ASSERT_TRUE(lookupDictionaryMember(doc.get(), "a", &a));
    // A member passed on its own is written as a root, with no key in front.
    EXPECT_EQ(serialize(a), R"({"b":1})");
    // A null value or a null callback makes jsonSerialize return false.
    EXPECT_FALSE(jsonSerialize(
        nullptr, [](const char*, void*) {}, nullptr));
    EXPECT_FALSE(jsonSerialize(doc.get(), nullptr, nullptr));
}

TEST(JsonSerialize, LongOutputArrivesInFullNulTerminatedChunks) {
    ValuePtr arr(newArrayValue());
    std::string expected = "[";
    for (int i = 0; i < 300; ++i) {
        std::string s = "item " + std::to_string(i) + "\t";
        insertArrayMember(arr.get(), -1, newStringValue(s.c_str(), 0));
        expected += (i ? "," : "") + ("\"item " + std::to_string(i) + "\\t\"");
    }
    expected += "]";
    Chunks chunks = serializeChunks(arr.get());
    ASSERT_GT(chunks.parts.size(), 2u);
    // Every chunk but the last is exactly 255 bytes; the last holds the remainder and is never
    // empty.
    for (size_t i = 0; i + 1 < chunks.parts.size(); ++i)
        EXPECT_EQ(chunks.parts[i].size(), 255u);
    EXPECT_GT(chunks.parts.back().size(), 0u);
    EXPECT_LE(chunks.parts.back().size(), 255u);
    EXPECT_EQ(chunks.joined(), expected);

    Chunks none =
        serializeChunks(parseText(std::string(253, ' ') + "\"" + std::string(253, 'y') + "\"").get());
    EXPECT_EQ(none.joined().size(), 255u);
    EXPECT_EQ(none.parts.size(), 1u); // exactly one full chunk and no empty rest
}

TEST(JsonDeep, AMillionLevelsParseSerializeAndRelease) {
    constexpr size_t kDepth = 1000000;
    std::string text(kDepth, '[');
    text += "7";
    text.append(kDepth, ']');
    // Parsing, serializing and, when doc leaves scope, releasing must all cope with a million
    // levels.
    ValuePtr doc = parseText(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(serialize(doc.get()), text);

    std::string dicts;
    // kDepth / 4 gives 250000 dictionaries, each opened by the five characters {"k": and closed by
    // one brace.
    for (size_t i = 0; i < kDepth / 4; ++i)
        dicts += "{\"k\":";
    dicts += "null";
    dicts.append(kDepth / 4, '}');
    EXPECT_EQ(roundTrip(dicts), dicts);
}
