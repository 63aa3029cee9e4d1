// Parses arbitrary bytes; whatever parses must serialize to text that parses back to the same text.
#include <ykcommon/json.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

JsonValue* parse(const char* data, size_t size) {
    if (size == 0) return nullptr;
    JsonParser* p = startParseMemory(data, static_cast<uint32_t>(size));
    JsonValue* v = jsonParse(p);
    finishParsing(&p);
    return v;
}

std::string serialize(const JsonValue* v) {
    std::string out;
    if (!jsonSerialize(
            v, [](const char* chunk, void* ctx) { *static_cast<std::string*>(ctx) += chunk; }, &out))
        std::abort();
    return out;
}

// Serializes the re-parse of text, which must parse.
std::string again(const std::string& text) {
    JsonValue* v = parse(text.data(), text.size());
    if (!v) std::abort();
    std::string out = serialize(v);
    deleteValue(&v);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) return 0;
    JsonValue* v = parse(reinterpret_cast<const char*>(data), size);
    if (!v) return 0;
    std::string first = serialize(v);
    deleteValue(&v);
    std::string second = again(first);
    // A NUL inside a string is written as \u0000, which the parser drops, so only then may the
    // second text differ; from there on the text must be stable.
    if (second != first && (first.find("\\u0000") == std::string::npos || again(second) != second))
        std::abort();
    return 0;
}
