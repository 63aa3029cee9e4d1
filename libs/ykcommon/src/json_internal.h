// Record layouts of JSON values and the walk over a tree, shared by the value library and the Lua bridge.
#pragma once

#include <ykcommon/json.h>

#include <cstdint>

struct JsonValue {
    int32_t type;
    uint32_t position; // array index, or dictionary entry handle; 0 for a root
    JsonValue* parent;
};

namespace ykcommon {

// Booleans and numbers share the flag byte: the boolean itself, or the number's integer flag.
struct JsonScalar : JsonValue {
    uint8_t flag;
    union {
        int32_t integer;
        double number;
    };
};

// The text starts out in the same allocation, right after the record; growing moves it to a buffer of its
// own.
struct JsonString : JsonValue {
    char* text;        // always NUL-terminated
    uint32_t length;   // bytes, without the NUL
    uint32_t capacity; // bytes the text may hold, without the NUL

    char* inlineText() { return reinterpret_cast<char*>(this + 1); }
};

struct JsonArray : JsonValue {
    JsonValue** items;
    uint32_t count;
    uint32_t capacity;
};

// Entries live in one pool per dictionary and link to each other by index, so an entry's index is a
// stable 32-bit handle. Index 0 is the black sentinel that stands for "no entry".
struct DictEntry {
    uint32_t parent;
    uint32_t left;
    uint32_t right;
    uint32_t hash;
    uint8_t red;
    char shortKey[15]; // keys shorter than this live here, saving an allocation per member
    char* key;         // private copy of a longer key, else null
    JsonValue* member; // null for a free slot
};

inline const char* entryKey(const DictEntry& e) {
    return e.key ? e.key : e.shortKey;
}

struct JsonDictionary : JsonValue {
    DictEntry* entries;
    uint32_t count;    // members
    uint32_t used;     // slots handed out so far, sentinel included
    uint32_t capacity; // slots in the pool
    uint32_t freeSlot; // first free slot, chained through `parent`; 0 when none
    uint32_t root;
    uint32_t first; // leftmost entry: smallest hash, earliest of equals
    uint32_t last;  // rightmost entry
};

inline JsonArray* asArray(JsonValue* v) {
    return static_cast<JsonArray*>(v);
}
inline const JsonArray* asArray(const JsonValue* v) {
    return static_cast<const JsonArray*>(v);
}
inline JsonDictionary* asDict(JsonValue* v) {
    return static_cast<JsonDictionary*>(v);
}
inline const JsonDictionary* asDict(const JsonValue* v) {
    return static_cast<const JsonDictionary*>(v);
}

// In-order successor of entry x; 0 after the last.
inline uint32_t dictNext(const JsonDictionary* d, uint32_t x) {
    const DictEntry* e = d->entries;
    if (e[x].right) {
        x = e[x].right;
        while (e[x].left)
            x = e[x].left;
        return x;
    }
    uint32_t y = e[x].parent;
    while (y && x == e[y].right) {
        x = y;
        y = e[y].parent;
    }
    return y;
}

// The key under which a dictionary member is stored.
inline const char* memberKey(const JsonValue* member) {
    return entryKey(asDict(member->parent)->entries[member->position]);
}

inline JsonValue* firstChild(const JsonValue* v) {
    if (v->type == kJsonArray) {
        const JsonArray* a = asArray(v);
        return a->count ? a->items[0] : nullptr;
    }
    if (v->type == kJsonDictionary) {
        const JsonDictionary* d = asDict(v);
        return d->count ? d->entries[d->first].member : nullptr;
    }
    return nullptr;
}

inline JsonValue* nextSibling(const JsonValue* v) {
    const JsonValue* p = v->parent;
    if (p->type == kJsonArray) {
        const JsonArray* a = asArray(p);
        return v->position + 1 < a->count ? a->items[v->position + 1] : nullptr;
    }
    const JsonDictionary* d = asDict(p);
    uint32_t next = dictNext(d, v->position);
    return next ? d->entries[next].member : nullptr;
}

inline bool isContainer(const JsonValue* v) {
    return v->type == kJsonArray || v->type == kJsonDictionary;
}

// Attach a fresh root value without the loop check of the public functions, which climbs to the
// root and would make building deep trees quadratic. False when out of memory or for an empty key.
bool appendFresh(JsonValue* array, JsonValue* value);
bool storeFresh(JsonValue* dictionary, const char* key, JsonValue* value);

// Walks the subtree under root without recursion or extra memory, by the parent links. A value's
// links are read before its leave event, so the visitor may release it there.
template <class Visit> void walk(JsonValue* root, Visit&& visit) {
    JsonValue* v = root;
    for (;;) {
        visit(kJsonEventEnter, v);
        if (JsonValue* child = firstChild(v)) {
            v = child;
            continue;
        }
        if (isContainer(v)) visit(kJsonEventClose, v);
        for (;;) {
            if (v == root) {
                visit(kJsonEventLeave, v);
                return;
            }
            JsonValue* parent = v->parent;
            JsonValue* next = nextSibling(v);
            visit(kJsonEventLeave, v);
            if (next) {
                v = next;
                break;
            }
            visit(kJsonEventClose, parent);
            v = parent;
        }
    }
}

} // namespace ykcommon
