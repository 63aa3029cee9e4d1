// A JavaScript engine for page scripts (Duktape): reset, add code, evaluate to an integer or a string.
// Used by one thread at a time, under the owning script object's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct duk_hthread;

namespace ykscript {

// The moment (steady-clock milliseconds) at which running code must stop; 0 for never.
// Owned by the script object and shared with its engines.
using Deadline = std::atomic<int64_t>;

int64_t steadyMillis();

class JsEngine {
public:
    struct Value {
        enum Kind { Integer, String, Other } kind = Other;
        int32_t integer = 0;
        std::string text; // UTF-8
    };

    // A fresh engine, or null when it cannot be made. memoryLimit 0 is unbounded; deadline may be null.
    static std::unique_ptr<JsEngine> create(size_t memoryLimit, const Deadline* deadline);
    ~JsEngine();
    JsEngine(const JsEngine&) = delete;
    JsEngine& operator=(const JsEngine&) = delete;

    // Drops every definition made so far; false when a fresh heap cannot be made (the engine is then empty).
    bool reset();
    // Runs code's top-level statements; false on a compile or run error or when there is no heap.
    bool addCode(std::string_view code);
    // Evaluates an expression (or program: the value of its last statement).
    Value evaluate(std::string_view expression);

    // Called from inside the interpreter: whether running code must stop now.
    bool timedOut() const;
    // Allocator hooks, counting live bytes against the limit.
    void* allocate(size_t size);
    void* reallocate(void* block, size_t size);
    void release(void* block);

private:
    JsEngine(size_t memoryLimit, const Deadline* deadline);
    bool makeHeap();

    duk_hthread* m_context = nullptr;
    size_t m_memoryLimit;
    size_t m_memoryUsed = 0;
    const Deadline* m_deadline;
};

} // namespace ykscript
