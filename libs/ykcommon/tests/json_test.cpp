// Value construction, casts, containers, ownership, dictionary order and traversal.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>

namespace {

// Mirrors the hash the dictionary orders by: each byte is sign-extended before adding, so a high
// byte subtracts, and any nibble reaching bits 28-31 is folded into bits 4-7 and cleared, keeping
// the result below 2^28. For "ab": 0x61 << 4 is 0x610, plus 0x62 gives 0x672; for "\xff" the sum
// is 0xFFFFFFFF, which folds to 0x0FFFFF0F.
uint32_t referenceElfHash(const std::string& key) {
    uint32_t h = 0;
    for (char c : key) {
        h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        uint32_t g = h & 0xF0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

} // namespace

// A length of 0 takes the text up to its NUL, a positive length copies that many bytes ("hello"
// with 3 gives "hel"), and a null text with length 10 still yields an empty string of length 0.
TEST(JsonValues, ConstructorsAndScalarAccessors) {
    ValuePtr t(newBooleanValue(true)), n(newIntegerValue(-7)), d(newNumberValue(-2.75)),
        s(newStringValue("hello", 0)), part(newStringValue("hello", 3)), room(newStringValue(nullptr, 10)),
        nul(newNullValue());
    EXPECT_EQ(getValueType(nul.get()), kJsonNull);
    EXPECT_EQ(getValueType(nullptr), 0);
    EXPECT_EQ(getValueType(t.get()), kJsonBoolean);
    EXPECT_TRUE(toBoolean(t.get()));
    EXPECT_EQ(getValueType(n.get()), kJsonNumber);
    EXPECT_TRUE(isInteger(n.get()));
    EXPECT_EQ(toInteger(n.get()), -7);
    EXPECT_EQ(toNumber(n.get()), -7.0);
    EXPECT_FALSE(isInteger(d.get()));
    EXPECT_EQ(toInteger(d.get()), -2); // truncated toward zero
    EXPECT_EQ(toNumber(d.get()), -2.75);
    EXPECT_STREQ(getCString(s.get()), "hello");
    EXPECT_EQ(getStringLength(s.get()), 5u);
    EXPECT_STREQ(getCString(part.get()), "hel");
    EXPECT_STREQ(getCString(room.get()), "");
    EXPECT_EQ(getStringLength(room.get()), 0u);
    EXPECT_EQ(copyValue(s.get()), nullptr);
}

TEST(JsonValues, NullAndWrongTypedArgumentsAnswerSafely) {
    ValuePtr s(newStringValue("x", 0)), arr(newArrayValue());
    EXPECT_FALSE(toBoolean(nullptr));
    EXPECT_EQ(toInteger(nullptr), 0);
    EXPECT_EQ(toNumber(nullptr), 0.0);
    EXPECT_STREQ(getCString(nullptr), "");
    EXPECT_EQ(getStringLength(nullptr), 0u);
    EXPECT_FALSE(assignString(nullptr, "a", 0));
    EXPECT_EQ(getArraySize(nullptr), 0u);
    EXPECT_EQ(getDictionarySize(nullptr), 0u);
    // Reading a payload of another type gives the null answer rather than reinterpreting bytes.
    EXPECT_EQ(toInteger(s.get()), 0);
    EXPECT_STREQ(getCString(arr.get()), "");
    EXPECT_FALSE(assignString(arr.get(), "a", 0));
    EXPECT_FALSE(insertArrayMember(s.get(), -1, nullptr));
    JsonValue* none = nullptr;
    deleteValue(&none);
    deleteValue(nullptr);
}

// Booleans and numbers share one flag byte, and these accessors read that byte: true reports as
// integer, and the integer 0 reads as true because its flag is tested, not its value.
TEST(JsonValues, BooleanAndIntegerFlagAreTheSameByte) {
    ValuePtr yes(newBooleanValue(true)), integer(newIntegerValue(0)), real(newNumberValue(0.5));
    EXPECT_TRUE(isInteger(yes.get()));
    EXPECT_TRUE(toBoolean(integer.get()));
    EXPECT_FALSE(toBoolean(real.get()));
}

// Doubles out of range clamp to the nearest int32 bound, infinity included; NaN gives 0, and
// in-range fractions truncate toward zero, so -3.9 gives -3.
TEST(JsonValues, ToIntegerSaturatesOutOfRangeDoubles) {
    struct Row {
        double x;
        int32_t expected;
    } rows[] = {{1e20, INT32_MAX}, {-1e20, INT32_MIN}, {NAN, 0}, {INFINITY, INT32_MAX}, {-3.9, -3}, {3.9, 3}};
    for (const Row& r : rows) {
        ValuePtr v(newNumberValue(r.x));
        EXPECT_EQ(toInteger(v.get()), r.expected) << r.x;
    }
}

TEST(JsonValues, CastsStoreOnlyMatchingTypes) {
    ValuePtr values[] = {ValuePtr(newBooleanValue(false)), ValuePtr(newNumberValue(1)),
                         ValuePtr(newStringValue("s", 0)), ValuePtr(newArrayValue()),
                         ValuePtr(newDictionaryValue())};
    // Casts are listed in the same order as the values, so only the diagonal c == v may succeed.
    bool (*casts[])(JsonValue*, JsonValue**) = {getAsBoolean, getAsNumber, getAsString, getAsArray,
                                                getAsDictionary};
    for (int c = 0; c < 5; ++c) {
        for (int v = 0; v < 5; ++v) {
            // The output starts as a non-null marker, which shows that a failed cast writes null
            // rather than leaving it alone.
            JsonValue* out = reinterpret_cast<JsonValue*>(1);
            bool ok = casts[c](values[v].get(), &out);
            EXPECT_EQ(ok, c == v);
            EXPECT_EQ(out, c == v ? values[v].get() : nullptr);
        }
        JsonValue* out = reinterpret_cast<JsonValue*>(1);
        EXPECT_FALSE(casts[c](nullptr, &out));
        EXPECT_EQ(out, nullptr);
    }
}

TEST(JsonValues, AssignStringReusesOrGrowsTheBuffer) {
    ValuePtr s(newStringValue("abcdef", 0));
    const char* before = getCString(s.get());
    ASSERT_TRUE(assignString(s.get(), "xy", 0));
    // Text shorter than the original six bytes is written in place, which the pointer comparison
    // checks; the 1000-byte text below cannot fit and moves.
    EXPECT_EQ(getCString(s.get()), before); // fits: same buffer
    EXPECT_STREQ(getCString(s.get()), "xy");
    EXPECT_EQ(getStringLength(s.get()), 2u);
    std::string big(1000, 'q');
    ASSERT_TRUE(assignString(s.get(), big.c_str(), 0));
    EXPECT_EQ(getCString(s.get()), big);
    // Assigning part of its own text must not read freed or overwritten bytes.
    ASSERT_TRUE(assignString(s.get(), getCString(s.get()) + 990, 5));
    EXPECT_STREQ(getCString(s.get()), "qqqqq");
    ASSERT_TRUE(assignString(s.get(), "a\0b", 3));
    EXPECT_EQ(getStringLength(s.get()), 3u);
    // Comparing 4 bytes covers the terminating NUL after the three stored bytes as well.
    EXPECT_EQ(std::memcmp(getCString(s.get()), "a\0b", 4), 0);
    EXPECT_FALSE(assignString(s.get(), nullptr, 3));
}

// A position of -1 or past the end appends, and any other position inserts before it: [1], then
// [1,3], [0,1,3] and [0,1,2,3]; each member's recorded position must then equal its index.
TEST(JsonArrays, InsertKeepsIndicesCurrent) {
    ValuePtr a(newArrayValue());
    JsonValue* m[4] = {newIntegerValue(0), newIntegerValue(1), newIntegerValue(2), newIntegerValue(3)};
    ASSERT_TRUE(insertArrayMember(a.get(), -1, m[1]));
    ASSERT_TRUE(insertArrayMember(a.get(), 99, m[3])); // past the end appends
    ASSERT_TRUE(insertArrayMember(a.get(), 0, m[0]));
    ASSERT_TRUE(insertArrayMember(a.get(), 2, m[2]));
    ASSERT_EQ(getArraySize(a.get()), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        JsonValue* out;
        ASSERT_TRUE(getArrayMember(a.get(), i, &out));
        EXPECT_EQ(out, m[i]);
        JsonParentInfo info;
        ASSERT_TRUE(valueGetParentInfo(out, &info));
        EXPECT_EQ(info.parent, a.get());
        EXPECT_EQ(info.position, i);
    }
    JsonValue* out = reinterpret_cast<JsonValue*>(1);
    EXPECT_FALSE(getArrayMember(a.get(), 4, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(valueGetParentInfo(a.get(), nullptr)); // a root has no parent
}

TEST(JsonArrays, RemovingIndexZeroShiftsTheOthersDown) {
    ValuePtr a = parseText("[10,20,30]");
    ASSERT_TRUE(removeArrayMember(a.get(), 0));
    // Only indices 0 and 1 remain after the first removal, so index 2 is out of range; the
    // survivors' positions must be renumbered.
    EXPECT_FALSE(removeArrayMember(a.get(), 2));
    ASSERT_EQ(getArraySize(a.get()), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        JsonValue* m;
        JsonParentInfo info;
        ASSERT_TRUE(getArrayMember(a.get(), i, &m));
        ASSERT_TRUE(valueGetParentInfo(m, &info));
        EXPECT_EQ(info.position, i);
        EXPECT_EQ(toInteger(m), int32_t(20 + 10 * i));
    }
}

TEST(JsonArrays, GrowsFarBeyondItsFirstStorage) {
    ValuePtr a(newArrayValue());
    // Ten thousand appends push the array well past its starting storage, and the last one must
    // still read back.
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE(insertArrayMember(a.get(), -1, newIntegerValue(i)));
    JsonValue* m;
    ASSERT_TRUE(getArrayMember(a.get(), 9999, &m));
    EXPECT_EQ(toInteger(m), 9999);
}

TEST(JsonOwnership, AttachTwiceFailsAndDetachThenAttachWorks) {
    ValuePtr first(newArrayValue()), second(newDictionaryValue());
    JsonValue* member = newStringValue("m", 0);
    ASSERT_TRUE(insertArrayMember(first.get(), -1, member));
    // A value that already has a parent is refused by any second attach, to the same or another
    // container, until it is detached.
    EXPECT_FALSE(insertArrayMember(first.get(), -1, member));
    EXPECT_FALSE(setDictionaryMember(second.get(), "k", member));
    EXPECT_EQ(getArraySize(first.get()), 1u);

    ASSERT_TRUE(valueDetachFromParent(member));
    // Detaching an already detached value fails.
    EXPECT_FALSE(valueDetachFromParent(member));
    EXPECT_FALSE(valueGetParentInfo(member, nullptr));
    EXPECT_EQ(getArraySize(first.get()), 0u);
    ASSERT_TRUE(setDictionaryMember(second.get(), "k", member));
    EXPECT_EQ(serialize(first.get()), "[]");
    EXPECT_EQ(serialize(second.get()), R"({"k":"m"})");

    ASSERT_TRUE(valueDetachFromParent(member)); // from a dictionary: the entry goes too
    EXPECT_EQ(getDictionarySize(second.get()), 0u);
    EXPECT_FALSE(lookupDictionaryMember(second.get(), "k", nullptr));
    ASSERT_TRUE(insertArrayMember(first.get(), 0, member));
    EXPECT_EQ(serialize(first.get()), R"(["m"])");
}

TEST(JsonOwnership, DeleteValueOfAMemberLeavesItsParent) {
    ValuePtr doc = parseText(R"({"a":[1,{"x":2}],"b":3})");
    JsonValue* a;
    ASSERT_TRUE(lookupDictionaryMember(doc.get(), "a", &a));
    JsonValue* inner;
    ASSERT_TRUE(getArrayMember(a, 1, &inner));
    // Deleting a member first removes it from its parent, then frees it and nulls the caller's
    // pointer; deleting "a" frees what is left under it too.
    deleteValue(&inner);
    EXPECT_EQ(inner, nullptr);
    EXPECT_EQ(serialize(doc.get()), R"({"a":[1],"b":3})");
    deleteValue(&a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(serialize(doc.get()), R"({"b":3})");
}

TEST(JsonOwnership, AContainerCannotHoldItsOwnRoot) {
    ValuePtr outer(newArrayValue());
    JsonValue* inner = newDictionaryValue();
    ASSERT_TRUE(insertArrayMember(outer.get(), -1, inner));
    // Placing outer inside itself, directly or through its dictionary member, is refused and
    // leaves the tree unchanged.
    EXPECT_FALSE(insertArrayMember(outer.get(), -1, outer.get()));
    EXPECT_FALSE(setDictionaryMember(inner, "loop", outer.get()));
    EXPECT_EQ(serialize(outer.get()), "[{}]");
}

// Building from the top down is how callers fill a tree: each new container is attached empty and then
// filled, so every insert lands at the current depth. That must cost the same at any depth.
TEST(JsonOwnership, DeepTreesBuiltTopDownStayFast) {
    // With this many levels, an attach that climbed to the root each time would take about 2×10^10
    // steps.
    constexpr int kDepth = 200000;
    const auto start = std::chrono::steady_clock::now();
    ValuePtr root(newArrayValue());
    JsonValue* level = root.get();
    for (int i = 0; i < kDepth; ++i) {
        // Even steps add a dictionary and odd steps an array, so both attach paths run at every
        // depth.
        JsonValue* next = i % 2 ? newArrayValue() : newDictionaryValue();
        if (getValueType(level) == kJsonArray) {
            ASSERT_TRUE(insertArrayMember(level, -1, newIntegerValue(i)));
            ASSERT_TRUE(insertArrayMember(level, -1, next));
        } else {
            ASSERT_TRUE(setDictionaryMember(level, "n", newIntegerValue(i)));
            ASSERT_TRUE(setDictionaryMember(level, "next", next));
        }
        level = next;
        // Climbing to the root on every insert takes minutes here; stop early rather than hang.
        if (i % 4096 == 0) {
            ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "at depth " << i;
        }
    }
    JsonValue* leaf = newArrayValue();
    ASSERT_TRUE(insertArrayMember(level, -1, leaf));
    // The shortcut must not let a container in below itself.
    EXPECT_FALSE(insertArrayMember(leaf, -1, leaf));
    EXPECT_FALSE(insertArrayMember(leaf, -1, root.get()));
    EXPECT_EQ(getArraySize(leaf), 0u);
}

TEST(JsonDictionaries, SetLookupReplaceRemove) {
    ValuePtr d(newDictionaryValue());
    JsonValue* out = reinterpret_cast<JsonValue*>(1);
    // spare is never attached, so the test deletes it itself after the three refused stores.
    JsonValue* spare = newNullValue();
    // Empty and null keys and a null dictionary are each refused.
    EXPECT_FALSE(setDictionaryMember(d.get(), "", spare));
    EXPECT_FALSE(setDictionaryMember(d.get(), nullptr, spare));
    EXPECT_FALSE(setDictionaryMember(nullptr, "k", spare));
    deleteValue(&spare);
    EXPECT_FALSE(lookupDictionaryMember(d.get(), "", &out));
    EXPECT_EQ(out, nullptr);

    JsonValue* one = newIntegerValue(1);
    ASSERT_TRUE(setDictionaryMember(d.get(), "Key", one));
    EXPECT_FALSE(lookupDictionaryMember(d.get(), "key", &out)); // case-sensitive
    ASSERT_TRUE(lookupDictionaryMember(d.get(), "Key", &out));
    EXPECT_EQ(out, one);
    JsonValue* two = newIntegerValue(2);
    ASSERT_TRUE(setDictionaryMember(d.get(), "Key", two)); // the old value is released (ASan checks)
    EXPECT_EQ(getDictionarySize(d.get()), 1u);
    ASSERT_TRUE(lookupDictionaryMember(d.get(), "Key", &out));
    EXPECT_EQ(out, two);
    EXPECT_FALSE(removeDictionaryMember(d.get(), "missing"));
    EXPECT_TRUE(removeDictionaryMember(d.get(), "Key"));
    EXPECT_EQ(getDictionarySize(d.get()), 0u);
    EXPECT_EQ(serialize(d.get()), "{}");
}

TEST(JsonDictionaries, MembersComeOutInHashOrderTiesInInsertionOrder) {
    ValuePtr d(newDictionaryValue());
    // "b" hashes to 0x62 and "a" to 0x61, so "a" comes first although it was stored second.
    setDictionaryMember(d.get(), "b", newIntegerValue(1));
    setDictionaryMember(d.get(), "a", newIntegerValue(2));
    EXPECT_EQ(serialize(d.get()), R"({"a":2,"b":1})");

    // "cB", "ab" and "bR" share one hash, below that of "b".
    ASSERT_EQ(referenceElfHash("cB"), referenceElfHash("ab"));
    ASSERT_EQ(referenceElfHash("ab"), referenceElfHash("bR"));
    setDictionaryMember(d.get(), "cB", newIntegerValue(3));
    setDictionaryMember(d.get(), "ab", newIntegerValue(4));
    setDictionaryMember(d.get(), "bR", newIntegerValue(5));
    EXPECT_EQ(serialize(d.get()), R"({"a":2,"b":1,"cB":3,"ab":4,"bR":5})");
    // Replacing keeps the entry's place; removing the middle tie keeps the others' order.
    setDictionaryMember(d.get(), "cB", newIntegerValue(6));
    removeDictionaryMember(d.get(), "ab");
    EXPECT_EQ(serialize(d.get()), R"({"a":2,"b":1,"cB":6,"bR":5})");
    JsonValue* out;
    ASSERT_TRUE(lookupDictionaryMember(d.get(), "bR", &out));
    EXPECT_EQ(toInteger(out), 5);
}

TEST(JsonDictionaries, HashUsesSignedBytesAndFitsIn28Bits) {
    // Long and high-byte keys: the tree must still order by the same hash the reference computes.
    std::vector<std::string> keys = {"\xe4\xb8\xad\xe6\x96\x87", "volume_title_long_enough_to_wrap", "\xff",
                                     "z"};
    ValuePtr d(newDictionaryValue());
    for (const auto& k : keys) {
        // Each key's reference hash must stay below 2^28.
        EXPECT_LT(referenceElfHash(k), 1u << 28);
        setDictionaryMember(d.get(), k.c_str(), newStringValue(k.c_str(), 0));
    }
    // A stable sort by hash keeps insertion order among equal hashes, which is the order the
    // dictionary gives ties.
    std::stable_sort(keys.begin(), keys.end(), [](const std::string& x, const std::string& y) {
        return referenceElfHash(x) < referenceElfHash(y);
    });
    std::string expected = "{";
    for (const auto& k : keys)
        expected += (expected.size() > 1 ? "," : "") + ("\"" + k + "\":\"" + k + "\"");
    EXPECT_EQ(serialize(d.get()), expected + "}");
}

// Random inserts, replacements and removals against a model ordered by (hash, insertion sequence);
// colliding keys are frequent so equal-hash runs get rotated and erased across subtrees.
TEST(JsonDictionaries, TreeMatchesAModelUnderRandomEdits) {
    // A fixed seed makes any failure repeat exactly.
    std::mt19937 rng(12345);
    ValuePtr d(newDictionaryValue());
    // model is keyed by (hash, insertion sequence), the dictionary's own order; where maps each
    // live key to its slot, so a replacement changes the value without moving the entry.
    std::map<std::pair<uint32_t, uint64_t>, std::pair<std::string, int>> model;
    std::map<std::string, std::pair<uint32_t, uint64_t>> where;
    uint64_t sequence = 0;
    // Within one group of n / 4, the four values of n % 4 give first letters c0 + j and second
    // letters lowered by 16j, so all four keys share a hash; the appended digit n / 44 runs 0 to
    // 5, making 264 = 4·11·6 keys in all.
    auto keyFor = [](int n) {
        // Two-letter prefixes (c0, c1) and (c0+1, c1-16) hash alike: families of four colliding keys.
        std::string k(2, ' ');
        k[0] = static_cast<char>('a' + n % 4);
        k[1] = static_cast<char>('p' - 16 * (n % 4) + n / 4 % 11);
        return k + std::to_string(n / 44);
    };
    for (int step = 0; step < 20000; ++step) {
        std::string key = keyFor(static_cast<int>(rng() % 264));
        // Operations 0 and 1 store and 2 removes, so stores outnumber removals two to one.
        int op = static_cast<int>(rng() % 3);
        if (op < 2) {
            int value = static_cast<int>(rng() % 1000);
            ASSERT_TRUE(setDictionaryMember(d.get(), key.c_str(), newIntegerValue(value)));
            auto it = where.find(key);
            if (it != where.end()) {
                model[it->second].second = value;
            } else {
                auto slot = std::make_pair(referenceElfHash(key), sequence++);
                model[slot] = {key, value};
                where[key] = slot;
            }
        } else {
            auto it = where.find(key);
            // Removal must succeed exactly when the model holds the key.
            EXPECT_EQ(removeDictionaryMember(d.get(), key.c_str()), it != where.end());
            if (it != where.end()) {
                model.erase(it->second);
                where.erase(it);
            }
        }
        // The full comparison runs every 997 steps and after the last one.
        if (step % 997 == 0 || step == 19999) {
            std::string expected = "{";
            for (const auto& [slot, kv] : model)
                expected +=
                    (expected.size() > 1 ? "," : "") + ("\"" + kv.first + "\":" + std::to_string(kv.second));
            ASSERT_EQ(serialize(d.get()), expected + "}") << "step " << step;
            ASSERT_EQ(getDictionarySize(d.get()), model.size());
            // Every live key must be found with the model's value, and its value must report the
            // dictionary as its parent.
            for (const auto& [key2, slot] : where) {
                JsonValue* out;
                ASSERT_TRUE(lookupDictionaryMember(d.get(), key2.c_str(), &out)) << key2;
                EXPECT_EQ(toInteger(out), model[slot].second);
                JsonParentInfo info;
                ASSERT_TRUE(valueGetParentInfo(out, &info));
                EXPECT_EQ(info.parent, d.get());
            }
        }
    }
}

namespace {

struct Event {
    int32_t event;
    std::string what;
    // The defaulted equality lets two event lists be compared in one EXPECT_EQ.
    bool operator==(const Event&) const = default;
};

std::string describe(JsonValue* v) {
    // Arrays carry their size, so the three arrays in the test can be told apart.
    if (getValueType(v) == kJsonArray) return "array" + std::to_string(getArraySize(v));
    if (getValueType(v) == kJsonNumber) return std::to_string(toInteger(v));
    return "other";
}

} // namespace

TEST(JsonTraversal, SendsEnterCloseLeaveInDocumentOrder) {
    ValuePtr doc = parseText("[1,[2],[]]");
    std::vector<Event> events;
    ASSERT_TRUE(valueTraverse(
        doc.get(),
        [](int32_t event, JsonValue* v, void* ctx) {
            static_cast<std::vector<Event>*>(ctx)->push_back({event, describe(v)});
        },
        &events));
    // Scalars get Enter then Leave; containers get Close after their last child and before their
    // own Leave, and an empty array still gets Close.
    const int32_t E = kJsonEventEnter, C = kJsonEventClose, L = kJsonEventLeave;
    std::vector<Event> expected = {{E, "array3"}, {E, "1"},      {L, "1"},      {E, "array1"}, {E, "2"},
                                   {L, "2"},      {C, "array1"}, {L, "array1"}, {E, "array0"}, {C, "array0"},
                                   {L, "array0"}, {C, "array3"}, {L, "array3"}};
    EXPECT_EQ(events, expected);
    // A null root or a null callback is refused.
    EXPECT_FALSE(valueTraverse(
        nullptr, [](int32_t, JsonValue*, void*) {}, nullptr));
    EXPECT_FALSE(valueTraverse(doc.get(), nullptr, nullptr));
}

TEST(JsonTraversal, WalkOfAMemberStaysInsideIt) {
    ValuePtr doc = parseText("[[1,2],3]");
    JsonValue* inner;
    ASSERT_TRUE(getArrayMember(doc.get(), 0, &inner));
    int leaves = 0;
    valueTraverse(
        inner,
        [](int32_t event, JsonValue*, void* ctx) { *static_cast<int*>(ctx) += event == kJsonEventLeave; },
        &leaves);
    // The walk covers [1,2] and its two members, three Leave events, and never reaches the sibling
    // 3.
    EXPECT_EQ(leaves, 3);
}

TEST(JsonTraversal, CallbackMayReleaseValuesOnLeave) {
    ValuePtr doc = parseText(R"({"a":[1,2,3],"b":{"c":"x","d":null},"e":true})");
    valueTraverse(
        doc.get(),
        [](int32_t event, JsonValue* v, void* root) {
            // Each scalar, null included, is deleted at its Leave, which removes it from its
            // parent; the walk still reaches the next sibling because it reads the links before
            // Leave, and the emptied containers remain.
            if (event == kJsonEventLeave && v != root && getValueType(v) != kJsonArray &&
                getValueType(v) != kJsonDictionary)
                deleteValue(&v);
        },
        doc.get());
    EXPECT_EQ(serialize(doc.get()), R"({"a":[],"b":{}})");
}
