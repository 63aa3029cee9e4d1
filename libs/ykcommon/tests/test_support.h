// Helpers shared by the ykcommon tests: text in, text out.
#pragma once

#include <ykcommon/json.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ValueDeleter {
    void operator()(JsonValue* v) const { deleteValue(&v); }
};
using ValuePtr = std::unique_ptr<JsonValue, ValueDeleter>;

inline ValuePtr parseText(const std::string& text) {
    if (text.empty()) {
        // length 0 would mean "until the NUL", which is the same empty input
        JsonParser* p = startParseMemory("", 0);
        ValuePtr v(jsonParse(p));
        finishParsing(&p);
        return v;
    }
    JsonParser* p = startParseMemory(text.data(), static_cast<uint32_t>(text.size()));
    ValuePtr v(jsonParse(p));
    finishParsing(&p);
    return v;
}

struct Chunks {
    std::vector<std::string> parts;
    std::string joined() const {
        std::string all;
        for (const auto& c : parts)
            all += c;
        return all;
    }
};

inline Chunks serializeChunks(const JsonValue* v) {
    Chunks out;
    jsonSerialize(
        v, [](const char* chunk, void* ctx) { static_cast<Chunks*>(ctx)->parts.emplace_back(chunk); }, &out);
    return out;
}

inline std::string serialize(const JsonValue* v) {
    return serializeChunks(v).joined();
}

// The text a document serializes to after parsing, or nothing when parsing fails.
inline std::optional<std::string> roundTrip(const std::string& text) {
    ValuePtr v = parseText(text);
    if (!v) return std::nullopt;
    return serialize(v.get());
}
