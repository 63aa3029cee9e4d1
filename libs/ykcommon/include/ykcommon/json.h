// JSON value trees shared by the program and the script host: constructors, casts, accessors,
// container editing, a traversal with callbacks, a streaming parser and a chunked serializer.
// Values are made and released only here, so a tree built in one module may be released in another.
#pragma once

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#define YKCOMMON_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// One heap record per value; opaque to callers.
typedef struct JsonValue JsonValue;
// A parse handle over one input source; opaque to callers.
typedef struct JsonParser JsonParser;

// Value types as getValueType reports them.
enum {
    kJsonNull = 0,
    kJsonBoolean = 1,
    kJsonNumber = 2,
    kJsonString = 3,
    kJsonArray = 4,
    kJsonDictionary = 5,
};

// Traversal events: a value is reached; a container has no more members; the walk is done with a value.
enum {
    kJsonEventEnter = 0,
    kJsonEventClose = 1,
    kJsonEventLeave = 2,
};

// Where a member sits: its container and its array index or dictionary entry handle.
typedef struct JsonParentInfo {
    JsonValue* parent;
    uint32_t position;
} JsonParentInfo;

// Called for each traversal event; on leave the callback may release the value.
typedef void (*JsonTraverseCallback)(int32_t event, JsonValue* value, void* context);
// Receives one NUL-terminated chunk of serializer output; the chunk is valid only during the call.
typedef void (*JsonWriteCallback)(const char* chunk, void* context);

// ---- construction and type. Constructors return a new root value, or null when out of memory.

// New null value.
YKCOMMON_API JsonValue* newNullValue(void);
// New boolean value.
YKCOMMON_API JsonValue* newBooleanValue(bool b);
// New number value holding a 32-bit integer (integer flag set).
YKCOMMON_API JsonValue* newIntegerValue(int32_t n);
// New number value holding a double (integer flag clear).
YKCOMMON_API JsonValue* newNumberValue(double x);
// New string: copies length bytes of text (strlen(text) when length is 0) and adds a NUL;
// null text gives an empty string with room for length bytes.
YKCOMMON_API JsonValue* newStringValue(const char* text, uint32_t length);
// New empty array.
YKCOMMON_API JsonValue* newArrayValue(void);
// New empty dictionary.
YKCOMMON_API JsonValue* newDictionaryValue(void);
// The value's type (kJsonNull..kJsonDictionary); 0 for a null pointer.
YKCOMMON_API int32_t getValueType(const JsonValue* value);
// Detaches *value from its parent, releases its whole subtree and sets *value to null.
// Null or a pointer to null is ignored.
YKCOMMON_API void deleteValue(JsonValue** value);
// Copying is not offered: always null.
YKCOMMON_API JsonValue* copyValue(const JsonValue* value);

// ---- type-testing casts: when value is non-null and of the named type, store it in *out and
// return true; otherwise store null and return false.

YKCOMMON_API bool getAsBoolean(JsonValue* value, JsonValue** out);
YKCOMMON_API bool getAsNumber(JsonValue* value, JsonValue** out);
YKCOMMON_API bool getAsString(JsonValue* value, JsonValue** out);
YKCOMMON_API bool getAsArray(JsonValue* value, JsonValue** out);
YKCOMMON_API bool getAsDictionary(JsonValue* value, JsonValue** out);

// ---- scalars. Cast first; a value of another type answers as null does.

// A boolean's value; for a number its integer flag; false for null.
YKCOMMON_API bool toBoolean(const JsonValue* value);
// A number's integer flag (the same flag byte toBoolean reads); false for null.
YKCOMMON_API bool isInteger(const JsonValue* value);
// The integer, or the double truncated toward zero (saturated to the 32-bit range, NaN gives 0); 0 for null.
YKCOMMON_API int32_t toInteger(const JsonValue* value);
// The double, or the integer converted to double; 0.0 for null.
YKCOMMON_API double toNumber(const JsonValue* value);
// The string's NUL-terminated text, valid until the string changes or is released; "" for null.
YKCOMMON_API const char* getCString(const JsonValue* value);
// The string's length in bytes without the NUL; 0 for null.
YKCOMMON_API uint32_t getStringLength(const JsonValue* value);
// Replaces a string's contents with length bytes of text (strlen when length is 0), reusing its buffer
// when large enough; false for null, a non-string or when out of memory (the string is then unchanged).
YKCOMMON_API bool assignString(JsonValue* value, const char* text, uint32_t length);

// ---- arrays

// Member count; 0 for null.
YKCOMMON_API uint32_t getArraySize(const JsonValue* array);
// Stores the member at index in *out and returns true; out of range stores null and returns false.
YKCOMMON_API bool getArrayMember(const JsonValue* array, uint32_t index, JsonValue** out);
// Inserts a root value before the member at index (-1 or any index at or past the end appends); the
// array then owns it. Fails, changing nothing, for null arguments, a value that has a parent, or no memory.
YKCOMMON_API bool insertArrayMember(JsonValue* array, int32_t index, JsonValue* value);
// Detaches and releases the member at index; false when index is out of range.
YKCOMMON_API bool removeArrayMember(JsonValue* array, uint32_t index);

// ---- dictionaries. Members are kept and visited in ascending ELF hash of their keys, equal hashes
// in insertion order.

// Member count; 0 for null.
YKCOMMON_API uint32_t getDictionarySize(const JsonValue* dictionary);
// Finds key (case-sensitive): stores the member and returns true, else stores null and returns false.
// Fails for a null dictionary or a null or empty key.
YKCOMMON_API bool lookupDictionaryMember(const JsonValue* dictionary, const char* key, JsonValue** out);
// Stores a root value under key, releasing any member the key held; the dictionary then owns it.
// Fails, changing nothing, for null arguments, an empty key, a value that has a parent, or no memory.
YKCOMMON_API bool setDictionaryMember(JsonValue* dictionary, const char* key, JsonValue* value);
// Removes key and releases its member; false when absent, for a null dictionary or a null or empty key.
YKCOMMON_API bool removeDictionaryMember(JsonValue* dictionary, const char* key);

// ---- tree links

// For a member: stores its parent and position (array index or dictionary entry handle), true.
// False for null or a root.
YKCOMMON_API bool valueGetParentInfo(const JsonValue* value, JsonParentInfo* info);
// Removes a member from its parent without releasing it (later array indices shift down); the caller
// then owns it as a root. False for null or a root.
YKCOMMON_API bool valueDetachFromParent(JsonValue* value);
// Walks the tree under root without recursion, sending enter, close (containers only) and leave events
// in document order. False for a null root or callback.
YKCOMMON_API bool valueTraverse(JsonValue* root, JsonTraverseCallback callback, void* context);

// ---- parsing and serializing

// New parse handle over length bytes of text (strlen when length is 0); text must stay valid until
// finishParsing. Null when out of memory or for null text.
YKCOMMON_API JsonParser* startParseMemory(const char* text, uint32_t length);
// No file source is offered: always null.
YKCOMMON_API JsonParser* startParseFile(const char* path);
// Parses one JSON document from the handle: the new root, owned by the caller, or null on any error.
YKCOMMON_API JsonValue* jsonParse(JsonParser* parser);
// Calls the handle's finish function if any, releases the handle and sets *parser to null.
// Null or a pointer to null is ignored.
YKCOMMON_API void finishParsing(JsonParser** parser);
// Writes value as compact JSON through write in NUL-terminated chunks of at most 255 bytes.
// False for a null value or callback.
YKCOMMON_API bool jsonSerialize(const JsonValue* value, JsonWriteCallback write, void* context);

#ifdef __cplusplus
}
#endif
