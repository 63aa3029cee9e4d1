// JSON value trees: value records, the hash-ordered dictionary tree, traversal, the streaming
// parser and the chunked serializer. Everything is iterative so nesting depth is bounded by memory only.
#include "json_internal.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace ykcommon;

namespace {

// Arrays start with room for 16 pointers, and arrayInsert then grows them by half the current
// capacity, so capacity runs 0, 16, 24, 36, 54.
constexpr uint32_t kArrayFirstCapacity = 16;
// Dictionary pools start at 8 slots and then double. Slot 0 is the shared black sentinel, so the
// first pool holds 7 real entries.
constexpr uint32_t kDictFirstCapacity = 8; // slots, sentinel included

// Fills only the common header: the type, no parent and position 0. The caller sets the
// type-specific fields, and a null return means malloc failed.
template <class T> T* allocValue(int32_t type) {
    T* v = static_cast<T*>(std::malloc(sizeof(T)));
    if (!v) return nullptr;
    v->type = type;
    v->position = 0;
    v->parent = nullptr;
    return v;
}

// ---- dictionary tree

// ELF (PJW) hash with each byte taken as signed, kept to 28 bits.
uint32_t elfHash(const char* key) {
    uint32_t h = 0;
    for (; *key; ++key) {
        // Each byte is sign-extended before it is added, so a byte of 0xFF adds 0xFFFFFFFF, which
        // subtracts 1 modulo 2^32.
        h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*key)));
        // Once the top nibble fills, it is folded back into bits 4..7 and then cleared, so every
        // result stays below 0x10000000.
        uint32_t g = h & 0xF0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// Entries are addressed by slot index, with 0 meaning none, and x must have a right child. A
// parent of 0 marks the root, so d->root is updated instead of a parent link. Every entry keeps
// its slot, which keeps member handles valid.
void rotateLeft(JsonDictionary* d, uint32_t x) {
    DictEntry* e = d->entries;
    uint32_t y = e[x].right;
    e[x].right = e[y].left;
    if (e[y].left) e[e[y].left].parent = x;
    e[y].parent = e[x].parent;
    if (!e[x].parent)
        d->root = y;
    else if (x == e[e[x].parent].left)
        e[e[x].parent].left = y;
    else
        e[e[x].parent].right = y;
    e[y].left = x;
    e[x].parent = y;
}

// Mirror of rotateLeft; x must have a left child.
void rotateRight(JsonDictionary* d, uint32_t x) {
    DictEntry* e = d->entries;
    uint32_t y = e[x].left;
    e[x].left = e[y].right;
    if (e[y].right) e[e[y].right].parent = x;
    e[y].parent = e[x].parent;
    if (!e[x].parent)
        d->root = y;
    else if (x == e[e[x].parent].right)
        e[e[x].parent].right = y;
    else
        e[e[x].parent].left = y;
    e[y].right = x;
    e[x].parent = y;
}

// Takes a free slot, growing the pool when needed; 0 when out of memory.
uint32_t allocEntry(JsonDictionary* d) {
    // Freed slots form a stack threaded through their parent fields. Slot 0 is never freed, so a
    // freeSlot of 0 means the stack is empty.
    if (d->freeSlot) {
        uint32_t slot = d->freeSlot;
        d->freeSlot = d->entries[slot].parent;
        return slot;
    }
    if (d->used == d->capacity) {
        // Keeps capacity * 2 * sizeof(DictEntry) within 32 bits before the doubled size is
        // computed.
        if (d->capacity > UINT32_MAX / 2 / sizeof(DictEntry)) return 0;
        uint32_t capacity = d->capacity ? d->capacity * 2 : kDictFirstCapacity;
        // realloc may move the pool, so every caller must reload d->entries after this returns.
        auto* entries = static_cast<DictEntry*>(std::realloc(d->entries, capacity * sizeof(DictEntry)));
        if (!entries) return 0;
        // Only the very first allocation zeroes slot 0, leaving it black with no links. used
        // starts at 1, so real entries begin at slot 1.
        if (!d->entries) {
            std::memset(&entries[0], 0, sizeof(DictEntry)); // the black sentinel
            d->used = 1;
        }
        d->entries = entries;
        d->capacity = capacity;
    }
    return d->used++;
}

// The key pointer is null for inline keys, and free accepts null. Clearing it lets releaseTree
// free every slot's key up to used without freeing any key twice.
void freeEntry(JsonDictionary* d, uint32_t slot) {
    DictEntry& e = d->entries[slot];
    std::free(e.key);
    e.key = nullptr;
    e.member = nullptr;
    e.parent = d->freeSlot;
    d->freeSlot = slot;
}

// The entry holding key, or 0. Equal hashes sit together in order, so find the first of them and scan.
uint32_t dictFind(const JsonDictionary* d, const char* key, uint32_t h) {
    // With no entries the pool may not exist yet, so this returns before touching entries.
    if (!d->count) return 0;
    const DictEntry* e = d->entries;
    uint32_t candidate = 0;
    // Descends toward the leftmost entry whose hash is at least h, keeping the last one met. For
    // example, hashes 5, 7, 7, 9 searched with h = 7 leave the first 7.
    for (uint32_t x = d->root; x;) {
        if (e[x].hash < h) {
            x = e[x].right;
        } else {
            candidate = x;
            x = e[x].left;
        }
    }
    // Distinct keys can share a hash, so each equal-hash entry is compared by key, in tree order,
    // until the hash changes.
    for (uint32_t x = candidate; x && e[x].hash == h; x = dictNext(d, x))
        if (std::strcmp(entryKey(e[x]), key) == 0) return x;
    return 0;
}

// Links a new entry in hash order (after any equal hashes) and rebalances; 0 when out of memory.
uint32_t dictInsert(JsonDictionary* d, const char* key, uint32_t h, JsonValue* member) {
    size_t keyLength = std::strlen(key);
    char* keyCopy = nullptr;
    // A key too long for the inline shortKey buffer plus its NUL gets its own heap copy. Shorter
    // keys leave key null and are copied inline further down.
    if (keyLength >= sizeof(DictEntry::shortKey)) {
        keyCopy = static_cast<char*>(std::malloc(keyLength + 1));
        if (!keyCopy) return 0;
        std::memcpy(keyCopy, key, keyLength + 1);
    }
    // On failure the key copy made above is freed, so nothing acquired leaks.
    uint32_t z = allocEntry(d);
    if (!z) {
        std::free(keyCopy);
        return 0;
    }
    // Read only after allocEntry, whose realloc may have moved the pool.
    DictEntry* e = d->entries;
    uint32_t y = 0;
    bool leftmost = true, rightmost = true;
    // Equal hashes go right, so a new key lands after existing ones with the same hash. leftmost
    // stays true only if every step went left, making the entry the new minimum; rightmost only if
    // every step went right.
    for (uint32_t x = d->root; x;) {
        y = x;
        if (h < e[x].hash) {
            x = e[x].left;
            rightmost = false;
        } else {
            x = e[x].right;
            leftmost = false;
        }
    }
    e[z].parent = y;
    e[z].left = e[z].right = 0;
    e[z].hash = h;
    e[z].red = 1;
    e[z].key = keyCopy;
    if (!keyCopy) std::memcpy(e[z].shortKey, key, keyLength + 1);
    e[z].member = member;
    if (!y)
        d->root = z;
    else if (h < e[y].hash)
        e[y].left = z;
    else
        e[y].right = z;
    // jsonSerialize compares member slots against first to decide where commas go, so first must
    // track the minimum.
    if (leftmost) d->first = z;
    if (rightmost) d->last = z;
    // The fix-up below moves z up the tree, so the new entry's slot is saved for the return value.
    uint32_t slot = z;

    // The sentinel is black, so the loop stops when z's parent is black, including when z is the
    // root. A missing uncle is the sentinel and also reads as black.
    while (e[e[z].parent].red) {
        uint32_t p = e[z].parent;
        uint32_t g = e[p].parent;
        if (p == e[g].left) {
            uint32_t u = e[g].right;
            // Red uncle: recolour and continue from the grandparent, two levels up.
            if (e[u].red) {
                e[p].red = e[u].red = 0;
                e[g].red = 1;
                z = g;
            } else {
                // Inner child: it is rotated outward first, so the rotation at g below handles the
                // outer shape.
                if (z == e[p].right) {
                    z = p;
                    rotateLeft(d, z);
                    p = e[z].parent;
                    g = e[p].parent;
                }
                e[p].red = 0;
                e[g].red = 1;
                rotateRight(d, g);
            }
        } else {
            uint32_t u = e[g].left;
            if (e[u].red) {
                e[p].red = e[u].red = 0;
                e[g].red = 1;
                z = g;
            } else {
                if (z == e[p].left) {
                    z = p;
                    rotateRight(d, z);
                    p = e[z].parent;
                    g = e[p].parent;
                }
                e[p].red = 0;
                e[g].red = 1;
                rotateLeft(d, g);
            }
        }
    }
    // The recolouring cases can leave the root red; making it black keeps black heights equal.
    e[d->root].red = 0;
    // count tracks live entries, while used counts slots ever handed out, freed ones included.
    ++d->count;
    return slot;
}

// Puts v in u's place under u's parent, or as root. v's children are not touched.
void transplant(JsonDictionary* d, uint32_t u, uint32_t v) {
    DictEntry* e = d->entries;
    uint32_t p = e[u].parent;
    if (!p)
        d->root = v;
    else if (u == e[p].left)
        e[p].left = v;
    else
        e[p].right = v;
    e[v].parent = p; // may write the sentinel: the fix-up below reads it back
}

// Gives the in-order predecessor by slot, or 0 when x is first. It is the rightmost entry of the
// left subtree, or else the nearest ancestor reached from its right side.
uint32_t dictPrev(const JsonDictionary* d, uint32_t x) {
    const DictEntry* e = d->entries;
    if (e[x].left) {
        x = e[x].left;
        while (e[x].right)
            x = e[x].right;
        return x;
    }
    uint32_t y = e[x].parent;
    while (y && x == e[y].left) {
        x = y;
        y = e[y].parent;
    }
    return y;
}

// Unlinks entry z (other entries keep their slots, so handles stay valid) and frees its slot and key.
void dictErase(JsonDictionary* d, uint32_t z) {
    DictEntry* e = d->entries;
    // first and last are moved while z is still linked, because its neighbours are found through
    // it.
    if (z == d->first) d->first = dictNext(d, z);
    if (z == d->last) d->last = dictPrev(d, z);
    // y is the entry that leaves its position, either z itself or z's successor. x is whatever
    // takes y's old place, possibly the sentinel.
    uint32_t y = z, x;
    uint8_t yWasRed = e[y].red;
    if (!e[z].left) {
        x = e[z].right;
        transplant(d, z, x);
    } else if (!e[z].right) {
        x = e[z].left;
        transplant(d, z, x);
    } else {
        // With two children, the successor y (the leftmost entry of the right subtree) takes z's
        // place and colour. z's slot can then be freed while y keeps its own slot and handle.
        y = e[z].right;
        while (e[y].left)
            y = e[y].left;
        yWasRed = e[y].red;
        x = e[y].right;
        // When y is z's direct child, x (maybe the sentinel) must still point at y so the fix-up
        // can climb from it.
        if (e[y].parent == z) {
            e[x].parent = y;
        } else {
            transplant(d, y, x);
            e[y].right = e[z].right;
            e[e[y].right].parent = y;
        }
        transplant(d, z, y);
        e[y].left = e[z].left;
        e[e[y].left].parent = y;
        e[y].red = e[z].red;
    }
    // Removing a black entry shortens one path. The loop pushes the extra black upward or rotates
    // it away, reading x's parent even when x is the sentinel.
    if (!yWasRed) {
        while (x != d->root && !e[x].red) {
            uint32_t p = e[x].parent;
            if (x == e[p].left) {
                uint32_t w = e[p].right;
                // Red sibling: rotate so that the new sibling is black, then fall into one of the
                // other cases.
                if (e[w].red) {
                    e[w].red = 0;
                    e[p].red = 1;
                    rotateLeft(d, p);
                    w = e[p].right;
                }
                // Both nephews black: recolour the sibling and move the deficit up to p.
                if (!e[e[w].left].red && !e[e[w].right].red) {
                    e[w].red = 1;
                    x = p;
                } else {
                    // Far nephew black: rotate the red near nephew into the far position. The
                    // rotation at p then finishes the loop by setting x to the root.
                    if (!e[e[w].right].red) {
                        e[e[w].left].red = 0;
                        e[w].red = 1;
                        rotateRight(d, w);
                        w = e[p].right;
                    }
                    e[w].red = e[p].red;
                    e[p].red = 0;
                    e[e[w].right].red = 0;
                    rotateLeft(d, p);
                    x = d->root;
                }
            } else {
                uint32_t w = e[p].left;
                if (e[w].red) {
                    e[w].red = 0;
                    e[p].red = 1;
                    rotateRight(d, p);
                    w = e[p].left;
                }
                if (!e[e[w].right].red && !e[e[w].left].red) {
                    e[w].red = 1;
                    x = p;
                } else {
                    if (!e[e[w].left].red) {
                        e[e[w].right].red = 0;
                        e[w].red = 1;
                        rotateLeft(d, w);
                        w = e[p].left;
                    }
                    e[w].red = e[p].red;
                    e[p].red = 0;
                    e[e[w].left].red = 0;
                    rotateRight(d, p);
                    x = d->root;
                }
            }
        }
        e[x].red = 0;
    }
    // The fix-up may have written slot 0's parent, so it is reset and the sentinel again reads as
    // having no parent.
    e[0].parent = 0;
    // freeEntry reuses parent as the free-list link, so it must run after all tree links are
    // settled.
    freeEntry(d, z);
    --d->count;
}

// ---- values

void releaseTree(JsonValue* root) {
    // Frees a string's buffer on Enter, a container's storage on Close, and the record itself on
    // any other event.
    walk(root, [](int32_t event, JsonValue* v) {
        if (event == kJsonEventEnter) {
            if (v->type == kJsonString) {
                auto* s = static_cast<JsonString*>(v);
                // Strings keep their text inline at their tail until setString moves it to the
                // heap. Only a heap buffer is freed here.
                if (s->text != s->inlineText()) std::free(s->text);
            }
        } else if (event == kJsonEventClose) {
            if (v->type == kJsonArray) {
                std::free(asArray(v)->items);
            } else {
                JsonDictionary* d = asDict(v);
                // The slots from 1 up to used include freed ones, whose key freeEntry set to null.
                for (uint32_t i = 1; i < d->used; ++i)
                    std::free(d->entries[i].key);
                std::free(d->entries);
            }
        } else {
            std::free(v);
        }
    });
}

bool arrayInsert(JsonArray* a, uint32_t index, JsonValue* value) {
    if (a->count == a->capacity) {
        // Growing by a fixed step would make long arrays quadratic, so the step follows the size.
        uint32_t step = a->capacity < kArrayFirstCapacity ? kArrayFirstCapacity : a->capacity / 2;
        // Refuses growth whose byte size would not fit 32 bits. For example, capacity 16 grows by
        // 8 to 24.
        if (a->capacity > UINT32_MAX / sizeof(JsonValue*) - step) return false;
        uint32_t capacity = a->capacity + step;
        auto* items = static_cast<JsonValue**>(std::realloc(a->items, capacity * sizeof(JsonValue*)));
        if (!items) return false;
        a->items = items;
        a->capacity = capacity;
    }
    // Any index at or past count appends, so UINT32_MAX means append.
    if (index >= a->count) {
        index = a->count;
    } else {
        // Shifts the tail up one slot. Each member's position is its index, so every moved member
        // is renumbered.
        std::memmove(a->items + index + 1, a->items + index, (a->count - index) * sizeof(JsonValue*));
        for (uint32_t i = index + 1; i <= a->count; ++i)
            a->items[i]->position = i;
    }
    a->items[index] = value;
    ++a->count;
    // detach relies on position holding the array index.
    value->parent = a;
    value->position = index;
    return true;
}

// Stores value under key, releasing a member the key held before.
bool dictSet(JsonDictionary* d, const char* key, JsonValue* value) {
    // An existing key keeps its slot, so the handles held by other members are not affected.
    uint32_t h = elfHash(key);
    if (uint32_t slot = dictFind(d, key, h)) {
        JsonValue* old = d->entries[slot].member;
        d->entries[slot].member = value;
        value->parent = d;
        value->position = slot;
        // The old member is cut loose before release, so nothing of it points back into this
        // dictionary.
        old->parent = nullptr;
        old->position = 0;
        releaseTree(old);
        return true;
    }
    // A new key gets a fresh slot. On out-of-memory, value stays unattached and remains the
    // caller's.
    uint32_t slot = dictInsert(d, key, h, value);
    if (!slot) return false;
    value->parent = d;
    value->position = slot;
    return true;
}

// Requires v to have a parent. position is the index in an array or the entry slot in a
// dictionary.
void detach(JsonValue* v) {
    JsonValue* p = v->parent;
    if (p->type == kJsonArray) {
        JsonArray* a = asArray(p);
        uint32_t index = v->position;
        // Closes the gap and renumbers the members that moved down; removing index 1 of 4 moves
        // indexes 2 and 3 to 1 and 2.
        std::memmove(a->items + index, a->items + index + 1, (a->count - index - 1) * sizeof(JsonValue*));
        --a->count;
        for (uint32_t i = index; i < a->count; ++i)
            a->items[i]->position = i;
    } else {
        // dictErase frees the entry and its key but not the member, which the caller still holds.
        dictErase(asDict(p), v->position);
    }
    v->parent = nullptr;
    v->position = 0;
}

// Attaching a container's own root below it would make the tree a loop. Only a value with members can
// be an ancestor of something else, so scalars and empty containers (what a top-down build attaches)
// skip the climb to the root, which would make building a deep tree quadratic.
bool wouldLoop(const JsonValue* container, const JsonValue* value) {
    if (value == container) return true;
    if (!firstChild(value)) return false;
    // Climbs from the container toward the root. Finding value on the way means the container sits
    // inside value.
    for (const JsonValue* x = container->parent; x; x = x->parent)
        if (x == value) return true;
    return false;
}

// Grows only when needed, to exactly length bytes plus a NUL. A shorter text keeps the current
// capacity.
bool setString(JsonString* s, const char* text, uint32_t length) {
    if (length > s->capacity) {
        // Refused because length + 1 bytes would not fit a 32-bit size.
        if (length == UINT32_MAX) return false;
        // The new buffer is filled before the old one is freed, so text may point into the
        // string's current contents.
        char* fresh = static_cast<char*>(std::malloc(size_t(length) + 1));
        if (!fresh) return false;
        std::memcpy(fresh, text, length);
        if (s->text != s->inlineText()) std::free(s->text);
        s->text = fresh;
        s->capacity = length;
    } else {
        // memmove because text may overlap s->text.
        std::memmove(s->text, text, length);
    }
    s->text[length] = '\0';
    s->length = length;
    return true;
}

// A string of exactly length bytes (none when bytes is null) with room for capacity bytes.
JsonValue* makeString(const char* bytes, uint32_t length, uint32_t capacity) {
    // capacity + 1 bytes follow the record for the inline text, so UINT32_MAX is refused.
    if (capacity == UINT32_MAX) return nullptr;
    auto* v = static_cast<JsonString*>(std::malloc(sizeof(JsonString) + size_t(capacity) + 1));
    if (!v) return nullptr;
    v->type = kJsonString;
    v->position = 0;
    v->parent = nullptr;
    v->text = v->inlineText();
    v->capacity = capacity;
    v->length = length;
    // bytes may be null only with length 0, which is how newStringValue calls it for a null text.
    if (length) std::memcpy(v->text, bytes, length);
    v->text[length] = '\0';
    return v;
}

// out receives the value only when the type matches, otherwise null, and out itself may be null.
bool castTo(JsonValue* value, int32_t type, JsonValue** out) {
    bool ok = value && value->type == type;
    if (out) *out = ok ? value : nullptr;
    return ok;
}

} // namespace

// Meant for values just made: no parent or loop checks are done, and UINT32_MAX appends.
bool ykcommon::appendFresh(JsonValue* array, JsonValue* value) {
    return arrayInsert(asArray(array), UINT32_MAX, value);
}

// An empty key is refused, so a parsed empty key makes jsonParse fail. No parent or loop checks
// are done.
bool ykcommon::storeFresh(JsonValue* dictionary, const char* key, JsonValue* value) {
    return *key && dictSet(asDict(dictionary), key, value);
}

// ---- parser

struct JsonParser {
    // Because 0 means empty, a NUL byte cannot be pushed back. After a number the next read always
    // skips blanks, and isSpace counts NUL as blank.
    uint8_t pushBack; // one byte returned to the input; 0 when empty
    char buffer[256];
    // The number of bytes asked of read on each refill, set to the size of buffer.
    uint32_t capacity;
    // buffer[readPos..fill) is the part of the buffer not yet consumed.
    uint32_t readPos;
    uint32_t fill;
    // Returns the number of bytes stored; 0 means end of input.
    uint32_t (*read)(char* buffer, uint32_t capacity, void* context);
    void* context;
    // When set, finishParsing calls it with context before the parser is freed.
    void (*finish)(void* context);
    const char* source; // memory source: the bytes not yet read
    // The number of bytes left at source.
    uint32_t remaining;
};

namespace {

// Lies outside 0..255, so it never equals a byte returned by nextByte.
constexpr int kEnd = -1;

// For a memory source the context is the parser itself. Each call copies up to capacity bytes and
// returns 0 once the text is used up.
uint32_t readMemory(char* buffer, uint32_t capacity, void* context) {
    auto* p = static_cast<JsonParser*>(context);
    uint32_t n = p->remaining < capacity ? p->remaining : capacity;
    std::memcpy(buffer, p->source, n);
    p->source += n;
    p->remaining -= n;
    return n;
}

// A growable byte string for the pending key and the text of strings and numbers.
struct Scratch {
    char* data = nullptr;
    uint32_t size = 0;
    uint32_t capacity = 0;

    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { std::free(data); }

    bool reserve(uint32_t more) {
        // Succeeds when more bytes plus a NUL fit. With size 10 and capacity 32, more = 21 fits,
        // while more = 22 grows the buffer.
        if (capacity - size > more) return true; // keeps room for a NUL
        // Caps sizes well below 32-bit overflow, so size + more + 1 and capacity * 2 stay in
        // range.
        if (more >= UINT32_MAX / 2 - size) return false;
        uint32_t wanted = size + more + 1;
        // Grows to at least 32 bytes and by doubling, or to exactly the wanted size when that is
        // larger.
        uint32_t grown = capacity < 32 ? 32 : capacity * 2;
        if (grown < wanted) grown = wanted;
        char* fresh = static_cast<char*>(std::realloc(data, grown));
        if (!fresh) return false;
        data = fresh;
        capacity = grown;
        return true;
    }
    bool append(const char* bytes, uint32_t n) {
        if (!reserve(n)) return false;
        std::memcpy(data + size, bytes, n);
        size += n;
        return true;
    }
    bool push(char c) {
        // Fast path: reserve is skipped while at least two bytes remain, one for c and one for a
        // NUL.
        if (capacity - size <= 1 && !reserve(1)) return false;
        data[size++] = c;
        return true;
    }
    const char* cString() {
        // With no buffer and no memory, a literal empty string is returned instead.
        if (!data && !reserve(0)) return "";
        data[size] = '\0'; // reserve always leaves room
        return data;
    }
};

// Drops whatever is left in buffer; a fill of 0 marks end of input.
inline bool refill(JsonParser* p) {
    p->readPos = 0;
    p->fill = p->read(p->buffer, p->capacity, p->context);
    return p->fill != 0;
}

inline int nextByte(JsonParser* p) {
    if (p->pushBack) {
        int c = p->pushBack;
        p->pushBack = 0;
        return c;
    }
    // At the end of a memory source, readMemory keeps returning 0, so every later call yields kEnd
    // again.
    if (p->readPos == p->fill && !refill(p)) return kEnd;
    return static_cast<unsigned char>(p->buffer[p->readPos++]);
}

inline bool isSpace(int c) {
    return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == 0;
}

// Returns the next byte that is not blank, or kEnd.
inline int nextSignificant(JsonParser* p) {
    int c;
    do
        c = nextByte(p);
    while (isSpace(c));
    return c;
}

// The four bytes after \u, read as strtol reads base 16; the UTF-8 of one 16-bit unit is appended.
bool readUnicodeEscape(JsonParser* p, Scratch& out) {
    char hex[5];
    for (int i = 0; i < 4; ++i) {
        int c = nextByte(p);
        if (c == kEnd) return false;
        hex[i] = static_cast<char>(c);
    }
    hex[4] = '\0';
    // strtol stops at the first non-hex byte, so "12zz" gives 0x12. "00e9" gives 0xE9, which
    // appends C3 A9, and "20ac" appends E2 82 AC.
    long unit = std::strtol(hex, nullptr, 16);
    // A negative reading ("-1ab") is as meaningless as 0 and appends nothing.
    if (unit <= 0) return true;
    char utf8[3];
    uint32_t n;
    if (unit < 0x80) {
        utf8[0] = static_cast<char>(unit);
        n = 1;
    } else if (unit < 0x800) {
        utf8[0] = static_cast<char>(0xC0 | (unit >> 6));
        utf8[1] = static_cast<char>(0x80 | (unit & 0x3F));
        n = 2;
    } else {
        utf8[0] = static_cast<char>(0xE0 | ((unit >> 12) & 0x0F));
        utf8[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        utf8[2] = static_cast<char>(0x80 | (unit & 0x3F));
        n = 3;
    }
    return out.append(utf8, n);
}

// Reads a string body after its opening quote, up to the closing quote.
bool readString(JsonParser* p, Scratch& out) {
    // Reuses the scratch, which ends up holding the body without its quotes and with escapes
    // resolved.
    out.size = 0;
    if (p->pushBack) return false; // never set here: the opening quote was just read
    for (;;) {
        if (p->readPos == p->fill && !refill(p)) return false;
        const char* start = p->buffer + p->readPos;
        const char* end = p->buffer + p->fill;
        const char* q = start;
        // Scans the buffered bytes for a quote or backslash, so each run without either is
        // appended in one copy.
        while (q < end && *q != '"' && *q != '\\')
            ++q;
        if (!out.append(start, static_cast<uint32_t>(q - start))) return false;
        p->readPos += static_cast<uint32_t>(q - start);
        // The run reached the end of the buffer: refill and keep scanning.
        if (q == end) continue;
        // Steps over the quote or backslash just found.
        ++p->readPos;
        if (*q == '"') return true;
        // The escaped byte may lie in the next buffer, so it is read through nextByte.
        int c = nextByte(p);
        switch (c) {
        case kEnd:
            return false;
        case 'b':
            c = '\b';
            break;
        case 'f':
            c = '\f';
            break;
        case 'n':
            c = '\n';
            break;
        case 'r':
            c = '\r';
            break;
        case 't':
            c = '\t';
            break;
        case 'u':
            if (!readUnicodeEscape(p, out)) return false;
            // readUnicodeEscape has already appended its bytes, so the push below is skipped.
            continue;
        // Any other byte after a backslash, such as a quote, a backslash or a slash, stands for
        // itself.
        default:
            break;
        }
        if (!out.push(static_cast<char>(c))) return false;
    }
}

// Signs, digits, dots and exponent letters are collected in any order; the converters decide what
// the text means.
inline bool isNumberByte(int c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E' || c == '.';
}

// strtol semantics over the collected text: sign, digits, anything after ignored; 32-bit range only.
bool convertInteger(const char* s, int32_t& result) {
    bool negative = *s == '-';
    if (*s == '+' || *s == '-') ++s;
    // A sign must be followed by a digit, so "-" alone fails.
    if (*s < '0' || *s > '9') return false;
    uint64_t magnitude = 0;
    // A negative value may reach 2147483648, so "-2147483648" gives INT32_MIN while "2147483648"
    // fails; no double is tried instead.
    const uint64_t limit = negative ? uint64_t(INT32_MAX) + 1 : uint64_t(INT32_MAX);
    // Stops at the first non-digit, so collected text like "12-3" reads as 12.
    for (; *s >= '0' && *s <= '9'; ++s) {
        magnitude = magnitude * 10 + uint64_t(*s - '0');
        if (magnitude > limit) return false;
    }
    result =
        negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
    return true;
}

// Whether a decimal text names a magnitude of at least 1, i.e. an out-of-range reading is an overflow.
bool decimalExponentPositive(const char* s) {
    long exponent = 0;
    bool seenNonZero = false;
    // Counts integer digits after any leading zeros. "123.4e-5" gives 3, then the exponent adds -5
    // for -2, so the value is below 1 and an out-of-range reading is an underflow.
    for (; *s >= '0' && *s <= '9'; ++s)
        if (*s != '0' || seenNonZero) {
            seenNonZero = true;
            ++exponent;
        }
    // In the fraction, each zero before the first nonzero digit lowers the count. "0.001e2" gives
    // -2 + 2 = 0 for the value 0.1, which is not positive.
    if (*s == '.')
        for (++s; *s >= '0' && *s <= '9'; ++s) {
            if (*s != '0') seenNonZero = true;
            if (!seenNonZero) --exponent;
        }
    if (*s == 'e' || *s == 'E') {
        char* end;
        long e = std::strtol(s + 1, &end, 10);
        constexpr long kFar = 1L << 40; // beyond any digit count, so the sum cannot overflow
        // Applied only when strtol read exponent digits; a bare "e" leaves the count unchanged.
        if (end != s + 1) exponent += e > kFar ? kFar : (e < -kFar ? -kFar : e);
    }
    return exponent > 0;
}

// strtod semantics over the collected text, independent of the process locale; fails on overflow only.
bool convertDouble(const char* s, uint32_t length, double& result) {
    const char* end = s + length;
    // from_chars does not take a leading '+', so it is skipped here, and "+-1" is refused.
    if (*s == '+') {
        ++s;
        if (*s == '-') return false;
    }
    // Parsing stops at the first byte it cannot use, so "1.5e" yields 1.5 and the rest is ignored.
    auto [stop, error] = std::from_chars(s, end, result);
    if (stop == s) return false;
    // Out of range: a magnitude that is too large fails, and one that is too small becomes a zero
    // carrying the text's sign.
    if (error == std::errc::result_out_of_range) {
        const char* digits = *s == '-' ? s + 1 : s;
        if (decimalExponentPositive(digits)) return false;
        result = *s == '-' ? -0.0 : 0.0;
        return true;
    }
    return error == std::errc() && !std::isinf(result);
}

JsonValue* readNumber(JsonParser* p, Scratch& text) {
    text.size = 0;
    bool isDouble = false;
    int c;
    // The byte that ends the number is read as well and then pushed back for the caller.
    for (c = nextByte(p); isNumberByte(c); c = nextByte(p)) {
        if (c == '.' || c == 'e' || c == 'E') isDouble = true;
        if (!text.push(static_cast<char>(c))) return nullptr;
    }
    // kEnd does not fit a byte, so at end of input nothing is pushed back.
    if (c != kEnd) p->pushBack = static_cast<uint8_t>(c);
    const char* s = text.cString();
    // A dot or an exponent anywhere makes a double, so "1e5" stores 100000.0 as a non-integer
    // number. Otherwise the text must fit 32 bits.
    if (isDouble) {
        double x;
        return convertDouble(s, text.size, x) ? newNumberValue(x) : nullptr;
    }
    int32_t n;
    return convertInteger(s, n) ? newIntegerValue(n) : nullptr;
}

// Reads exactly the remaining letters and leaves any following bytes unread.
bool expectWord(JsonParser* p, const char* rest) {
    for (; *rest; ++rest)
        if (nextByte(p) != static_cast<unsigned char>(*rest)) return false;
    return true;
}

// Makes the value that starts with byte c; null on a syntax error or when out of memory.
JsonValue* readValue(JsonParser* p, int c, Scratch& text) {
    if (c == '-' || (c >= '0' && c <= '9')) {
        // The first byte is returned so readNumber sees the sign or first digit. pushBack is empty
        // here because nextSignificant just consumed that byte.
        p->pushBack = static_cast<uint8_t>(c);
        return readNumber(p, text);
    }
    switch (c) {
    case '"':
        // The string is sized exactly to its text, and NUL bytes from escapes count in its length.
        return readString(p, text) ? makeString(text.data, text.size, text.size) : nullptr;
    case '[':
        // Containers come back empty; jsonParse adds their members as it reads them.
        return newArrayValue();
    case '{':
        return newDictionaryValue();
    case 't':
        return expectWord(p, "rue") ? newBooleanValue(true) : nullptr;
    case 'f':
        return expectWord(p, "alse") ? newBooleanValue(false) : nullptr;
    case 'n':
        return expectWord(p, "ull") ? newNullValue() : nullptr;
    default:
        return nullptr;
    }
}

// Value expects a value or a closer, AfterValue a comma or closer, and Key a quoted key or '}'.
enum class ParseState { Value, AfterValue, Key };

} // namespace

// ---- serializer

namespace {

// Bytes that quoting writes as a backslash and a letter; 0 for bytes written as they are.
constexpr char kEscapeLetter[256] = {
    0, 0, 0,   0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f',  'r', 0, 0, //
    0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, 0,    0,   0, 0, //
    0, 0, '"', 0, 0, 0, 0, 0, 0,   0,   0,   0, 0,    0,   0, 0, //
    0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, 0,    0,   0, 0, //
    0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, 0,    0,   0, 0, //
    0, 0, 0,   0, 0, 0, 0, 0, 0,   0,   0,   0, '\\',
};

// Collects output in a 256-byte buffer and hands it over NUL-terminated whenever 255 bytes are in it.
class ChunkWriter {
public:
    // write receives each chunk as a NUL-terminated string, together with context.
    ChunkWriter(JsonWriteCallback write, void* context) : m_write(write), m_context(context) {}

    // m_size is below kChunk on entry, so the byte always fits, and reaching kChunk flushes at
    // once.
    void put(char c) {
        m_buffer[m_size++] = c;
        if (m_size == kChunk) flush();
    }
    // Copies in pieces that fill the buffer and flushes each full chunk. 300 bytes into an empty
    // writer flush 255 and leave 45.
    void append(const char* bytes, size_t n) {
        while (n) {
            size_t room = kChunk - m_size;
            size_t k = n < room ? n : room;
            std::memcpy(m_buffer + m_size, bytes, k);
            m_size += static_cast<uint32_t>(k);
            bytes += k;
            n -= k;
            if (m_size == kChunk) flush();
        }
    }
    void quoted(const char* s, size_t n) {
        put('"');
        const char* end = s + n;
        while (s < end) {
            const char* run = s;
            // Gathers a run of bytes that need no escape and copies it in one append.
            while (s < end && !kEscapeLetter[static_cast<unsigned char>(*s)] && *s)
                ++s;
            append(run, static_cast<size_t>(s - run));
            if (s == end) break;
            // A byte with a table entry is written as a backslash followed by that letter.
            if (*s) {
                put('\\');
                put(kEscapeLetter[static_cast<unsigned char>(*s)]);
            } else {
                // A NUL byte would end the chunk early for every reader of it, so it is escaped.
                append("\\u0000", 6);
            }
            ++s;
        }
        put('"');
    }
    // The byte after the last stored one holds the terminator. An empty buffer is never handed
    // over.
    void flush() {
        if (!m_size) return;
        m_buffer[m_size] = '\0';
        m_write(m_buffer, m_context);
        m_size = 0;
    }

private:
    // One less than the buffer size, which leaves room for the NUL.
    static constexpr uint32_t kChunk = 255;
    char m_buffer[kChunk + 1];
    uint32_t m_size = 0;
    JsonWriteCallback m_write;
    void* m_context;
};

// Scalars are written in full. Containers get only their opening bracket here, because
// jsonSerialize's walk writes their members and closers.
void writeScalar(ChunkWriter& out, const JsonValue* v) {
    switch (v->type) {
    case kJsonBoolean:
        if (static_cast<const JsonScalar*>(v)->flag)
            out.append("true", 4);
        else
            out.append("false", 5);
        break;
    case kJsonNumber: {
        const auto* n = static_cast<const JsonScalar*>(v);
        char text[400]; // the longest "%f" of a double is 317 bytes
        std::to_chars_result r;
        // A set flag means the number is stored as an integer.
        if (n->flag) {
            r = std::to_chars(text, text + sizeof text, n->integer);
        } else if (!std::isfinite(n->number)) {
            // "inf" and "nan" are not JSON; readers would reject the whole document.
            out.append("null", 4);
            break;
        } else {
            // Fixed notation with six decimals, so 0.5 is written 0.500000 and 1e-7 is written
            // 0.000000.
            r = std::to_chars(text, text + sizeof text, n->number, std::chars_format::fixed, 6);
        }
        out.append(text, static_cast<size_t>(r.ptr - text));
        break;
    }
    case kJsonString: {
        const auto* s = static_cast<const JsonString*>(v);
        out.quoted(s->text, s->length);
        break;
    }
    case kJsonArray:
        out.put('[');
        break;
    case kJsonDictionary:
        out.put('{');
        break;
    default:
        // Null and any other type are written as null.
        out.append("null", 4);
        break;
    }
}

} // namespace

// ---- exported interface

extern "C" {

JsonValue* newNullValue(void) {
    return allocValue<JsonValue>(kJsonNull);
}

JsonValue* newBooleanValue(bool b) {
    JsonScalar* v = allocValue<JsonScalar>(kJsonBoolean);
    if (v) {
        // A boolean keeps its truth in flag, and number is zeroed.
        v->flag = b ? 1 : 0;
        v->number = 0;
    }
    return v;
}

JsonValue* newIntegerValue(int32_t n) {
    JsonScalar* v = allocValue<JsonScalar>(kJsonNumber);
    if (v) {
        // flag 1 marks integer storage; newNumberValue sets it to 0.
        v->flag = 1;
        v->integer = n;
    }
    return v;
}

JsonValue* newNumberValue(double x) {
    JsonScalar* v = allocValue<JsonScalar>(kJsonNumber);
    if (v) {
        v->flag = 0;
        v->number = x;
    }
    return v;
}

JsonValue* newStringValue(const char* text, uint32_t length) {
    // A null text makes an empty string with room for length bytes, for assignString to fill
    // later.
    if (!text) return makeString(nullptr, 0, length);
    // A length of 0 means text is NUL-terminated and is measured with strlen.
    if (length == 0) {
        size_t n = std::strlen(text);
        if (n >= UINT32_MAX) return nullptr;
        length = static_cast<uint32_t>(n);
    }
    return makeString(text, length, length);
}

JsonValue* newArrayValue(void) {
    JsonArray* v = allocValue<JsonArray>(kJsonArray);
    if (v) {
        v->items = nullptr; // storage comes with the first member
        v->count = v->capacity = 0;
    }
    return v;
}

JsonValue* newDictionaryValue(void) {
    JsonDictionary* v = allocValue<JsonDictionary>(kJsonDictionary);
    if (v) {
        v->entries = nullptr; // the pool comes with the first member
        v->count = v->used = v->capacity = v->freeSlot = 0;
        v->root = v->first = v->last = 0;
    }
    return v;
}

// A null value reports the null type.
int32_t getValueType(const JsonValue* value) {
    return value ? value->type : kJsonNull;
}

// A member is first removed from its parent so the parent keeps no pointer to freed memory. The
// caller's pointer is then cleared.
void deleteValue(JsonValue** value) {
    if (!value || !*value) return;
    if ((*value)->parent) detach(*value);
    releaseTree(*value);
    *value = nullptr;
}

JsonValue* copyValue(const JsonValue*) {
    return nullptr;
}

bool getAsBoolean(JsonValue* value, JsonValue** out) {
    return castTo(value, kJsonBoolean, out);
}
bool getAsNumber(JsonValue* value, JsonValue** out) {
    return castTo(value, kJsonNumber, out);
}
bool getAsString(JsonValue* value, JsonValue** out) {
    return castTo(value, kJsonString, out);
}
bool getAsArray(JsonValue* value, JsonValue** out) {
    return castTo(value, kJsonArray, out);
}
bool getAsDictionary(JsonValue* value, JsonValue** out) {
    return castTo(value, kJsonDictionary, out);
}

bool toBoolean(const JsonValue* value) {
    if (!value || (value->type != kJsonBoolean && value->type != kJsonNumber)) return false;
    return static_cast<const JsonScalar*>(value)->flag != 0;
}

bool isInteger(const JsonValue* value) {
    return toBoolean(value);
}

// Doubles are truncated toward zero, so -2.7 gives -2. 3e9 saturates to INT32_MAX, and NaN gives
// 0.
int32_t toInteger(const JsonValue* value) {
    if (!value || value->type != kJsonNumber) return 0;
    const auto* n = static_cast<const JsonScalar*>(value);
    if (n->flag) return n->integer;
    // Converting an out-of-range double is undefined, so such values saturate.
    if (std::isnan(n->number)) return 0;
    if (n->number >= 2147483647.0) return INT32_MAX;
    if (n->number <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(n->number);
}

// Non-numbers give 0.0, and integers are widened to double.
double toNumber(const JsonValue* value) {
    if (!value || value->type != kJsonNumber) return 0.0;
    const auto* n = static_cast<const JsonScalar*>(value);
    return n->flag ? double(n->integer) : n->number;
}

// Gives "" for non-strings. The text is NUL-terminated but may hold NULs within its length.
const char* getCString(const JsonValue* value) {
    if (!value || value->type != kJsonString) return "";
    return static_cast<const JsonString*>(value)->text;
}

uint32_t getStringLength(const JsonValue* value) {
    if (!value || value->type != kJsonString) return 0;
    return static_cast<const JsonString*>(value)->length;
}

// Only an existing string can be reassigned. A length of 0 means text is measured with strlen.
bool assignString(JsonValue* value, const char* text, uint32_t length) {
    if (!value || value->type != kJsonString || !text) return false;
    if (length == 0) {
        size_t n = std::strlen(text);
        if (n >= UINT32_MAX) return false;
        length = static_cast<uint32_t>(n);
    }
    return setString(static_cast<JsonString*>(value), text, length);
}

uint32_t getArraySize(const JsonValue* array) {
    return array && array->type == kJsonArray ? asArray(array)->count : 0;
}

// out is null when the index is past the end. The member stays owned by the array.
bool getArrayMember(const JsonValue* array, uint32_t index, JsonValue** out) {
    bool ok = array && array->type == kJsonArray && index < asArray(array)->count;
    if (out) *out = ok ? asArray(array)->items[index] : nullptr;
    return ok;
}

// Refuses a value that already has a parent or that contains the array. A negative index appends,
// and so does any index past the end.
bool insertArrayMember(JsonValue* array, int32_t index, JsonValue* value) {
    if (!array || array->type != kJsonArray || !value || value->parent || wouldLoop(array, value))
        return false;
    uint32_t at = index < 0 ? UINT32_MAX : static_cast<uint32_t>(index);
    return arrayInsert(asArray(array), at, value);
}

// The member is detached and released, and later members move down one index.
bool removeArrayMember(JsonValue* array, uint32_t index) {
    JsonValue* member;
    if (!getArrayMember(array, index, &member)) return false;
    deleteValue(&member);
    return true;
}

uint32_t getDictionarySize(const JsonValue* dictionary) {
    return dictionary && dictionary->type == kJsonDictionary ? asDict(dictionary)->count : 0;
}

// A null, empty or missing key gives false, with out set to null.
bool lookupDictionaryMember(const JsonValue* dictionary, const char* key, JsonValue** out) {
    uint32_t slot = 0;
    if (dictionary && dictionary->type == kJsonDictionary && key && *key)
        slot = dictFind(asDict(dictionary), key, elfHash(key));
    if (out) *out = slot ? asDict(dictionary)->entries[slot].member : nullptr;
    return slot != 0;
}

// A key already present has its old member released and replaced by value.
bool setDictionaryMember(JsonValue* dictionary, const char* key, JsonValue* value) {
    if (!dictionary || dictionary->type != kJsonDictionary || !key || !*key || !value || value->parent ||
        wouldLoop(dictionary, value))
        return false;
    return dictSet(asDict(dictionary), key, value);
}

bool removeDictionaryMember(JsonValue* dictionary, const char* key) {
    JsonValue* member;
    if (!lookupDictionaryMember(dictionary, key, &member)) return false;
    deleteValue(&member);
    return true;
}

// position is the index within an array, or the entry slot within a dictionary, which keeps its
// value while other keys are added or removed.
bool valueGetParentInfo(const JsonValue* value, JsonParentInfo* info) {
    if (!value || !value->parent) return false;
    if (info) {
        info->parent = value->parent;
        info->position = value->position;
    }
    return true;
}

// The value stays alive and becomes the caller's to delete.
bool valueDetachFromParent(JsonValue* value) {
    if (!value || !value->parent) return false;
    detach(value);
    return true;
}

// Adapts the C callback to walk and passes context through.
bool valueTraverse(JsonValue* root, JsonTraverseCallback callback, void* context) {
    if (!root || !callback) return false;
    walk(root, [&](int32_t event, JsonValue* v) { callback(event, v, context); });
    return true;
}

// A length of 0 means text is NUL-terminated. The parser keeps the pointer, not a copy, so text
// must stay valid until parsing is finished.
JsonParser* startParseMemory(const char* text, uint32_t length) {
    if (!text) return nullptr;
    if (length == 0) {
        size_t n = std::strlen(text);
        if (n > UINT32_MAX) return nullptr;
        length = static_cast<uint32_t>(n);
    }
    // buffer is left unset; a fill of 0 makes the first nextByte refill it.
    auto* p = static_cast<JsonParser*>(std::malloc(sizeof(JsonParser)));
    if (!p) return nullptr;
    p->pushBack = 0;
    p->capacity = sizeof p->buffer;
    p->readPos = p->fill = 0;
    p->read = readMemory;
    // readMemory reaches source and remaining through the parser itself.
    p->context = p;
    p->finish = nullptr;
    p->source = text;
    p->remaining = length;
    return p;
}

JsonParser* startParseFile(const char*) {
    return nullptr;
}

// Reads one document with a state loop. current is the innermost open container, and closing it
// moves to its parent, so nesting uses no recursion. Each value joins the tree as soon as it is
// made, so on failure releasing root frees everything read so far.
JsonValue* jsonParse(JsonParser* p) {
    if (!p) return nullptr;
    // key holds the pending dictionary key from the Key state to the Value state; text is reused
    // for each string or number.
    Scratch key, text;
    JsonValue* root = nullptr;
    JsonValue* current = nullptr; // the open container that receives new values
    ParseState state = ParseState::Value;

    // loose is a value already made but not yet attached to root's tree.
    auto fail = [&](JsonValue* loose) -> JsonValue* {
        if (loose) releaseTree(loose);
        if (root) releaseTree(root);
        return nullptr;
    };

    for (;;) {
        int c = 0;
        if (state == ParseState::AfterValue) {
            do
                c = nextSignificant(p);
            while (c != ',' && c != ']' && c != '}' && c != kEnd); // stray bytes are passed over
            if (c == kEnd) return fail(nullptr);
            if (c == ',') {
                // After a comma a dictionary expects a key and an array expects a value.
                state = current->type == kJsonDictionary ? ParseState::Key : ParseState::Value;
                continue;
            }
        } else if (state == ParseState::Key) {
            do
                c = nextSignificant(p);
            while (c != '"' && c != '}' && c != kEnd);
            if (c == kEnd) return fail(nullptr);
            if (c == '"') {
                // The key must be followed by a colon, with blanks allowed in between.
                if (!readString(p, key) || nextSignificant(p) != ':') return fail(nullptr);
                state = ParseState::Value;
                continue;
            }
        } else {
            c = nextSignificant(p);
            // A closer here ends an empty container or one whose last member was followed by a
            // comma.
            if (c != ']' && c != '}') {
                JsonValue* v = readValue(p, c, text);
                if (!v) return fail(nullptr);
                if (current) {
                    bool attached;
                    if (current->type == kJsonArray) {
                        attached = arrayInsert(asArray(current), UINT32_MAX, v);
                    } else {
                        // Repeated keys replace earlier ones, so {"a":1,"a":2} keeps a single
                        // member with the value 2.
                        attached = storeFresh(current, key.cString(), v); // the key ends at its first NUL
                    }
                    // v is not yet in the tree when attaching fails, so it is released separately.
                    if (!attached) return fail(v);
                    key.size = 0;
                } else {
                    root = v;
                }
                // A container becomes the open one, and its members are read next.
                if (isContainer(v)) {
                    current = v;
                    state = v->type == kJsonArray ? ParseState::Value : ParseState::Key;
                    continue;
                }
                if (!current) {
                    // A lone scalar is the whole document only when nothing but blanks follows.
                    if (nextSignificant(p) == kEnd) return root;
                    return fail(nullptr);
                }
                state = ParseState::AfterValue;
                continue;
            }
        }
        // c is a closing bracket or brace.
        if (!current || (c == ']') != (current->type == kJsonArray)) return fail(nullptr);
        // The outermost container is complete, and no bytes after it are read.
        if (!current->parent) return current;
        // The closed container is already attached, so only the cursor moves.
        current = current->parent;
        key.size = 0;
        state = ParseState::AfterValue;
    }
}

// Runs the source's finish hook, then frees the parser and clears the caller's pointer.
void finishParsing(JsonParser** parser) {
    if (!parser || !*parser) return;
    if ((*parser)->finish) (*parser)->finish((*parser)->context);
    std::free(*parser);
    *parser = nullptr;
}

// Writes compact JSON with no whitespace. Containers open on Enter and close on Close, and every
// member except the first of its parent is preceded by a comma.
bool jsonSerialize(const JsonValue* value, JsonWriteCallback write, void* context) {
    if (!value || !write) return false;
    ChunkWriter out(write, context);
    JsonValue* root = const_cast<JsonValue*>(value); // the walk only reads
    walk(root, [&](int32_t event, JsonValue* v) {
        if (event == kJsonEventEnter) {
            if (v != root) {
                const JsonValue* p = v->parent;
                if (p->type == kJsonArray) {
                    // An array member is the first one when its index is 0.
                    if (v->position != 0) out.put(',');
                } else {
                    // A dictionary member counts as first when its slot is first, the entry with
                    // the lowest hash.
                    if (v->position != asDict(p)->first) out.put(',');
                    // Keys are quoted with the same escaping as string values.
                    const char* k = memberKey(v);
                    out.quoted(k, std::strlen(k));
                    out.put(':');
                }
            }
            writeScalar(out, v);
        } else if (event == kJsonEventClose) {
            out.put(v->type == kJsonArray ? ']' : '}');
        }
    });
    // Hands over the last partial chunk.
    out.flush();
    return true;
}

} // extern "C"
