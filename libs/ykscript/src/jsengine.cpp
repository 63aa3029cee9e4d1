// Duktape behind JsEngine. Our Duktape build checks JsEngine::timedOut between bytecode instructions,
// so an endless page script ends with an error instead of hanging the program.
#include "jsengine.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "duktape.h"
#include "host.h"

namespace ykscript {

namespace {

// Each block carries its size in front, so frees and reallocations can be counted.
constexpr size_t kHeader = 16;

void* dukAlloc(void* udata, duk_size_t size) {
    return static_cast<JsEngine*>(udata)->allocate(size);
}
void* dukRealloc(void* udata, void* block, duk_size_t size) {
    return static_cast<JsEngine*>(udata)->reallocate(block, size);
}
void dukFree(void* udata, void* block) {
    static_cast<JsEngine*>(udata)->release(block);
}

// Reached only by an error outside a protected call, which this file never makes.
void dukFatal(void*, const char* message) {
    debugLog(std::string("JavaScript engine failure: ") + (message != nullptr ? message : ""));
    std::abort();
}

} // namespace

int64_t steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

JsEngine::JsEngine(size_t memoryLimit, const Deadline* deadline)
    : m_memoryLimit(memoryLimit), m_deadline(deadline) {}

std::unique_ptr<JsEngine> JsEngine::create(size_t memoryLimit, const Deadline* deadline) {
    std::unique_ptr<JsEngine> engine(new (std::nothrow) JsEngine(memoryLimit, deadline));
    if (engine == nullptr || !engine->makeHeap()) return nullptr;
    return engine;
}

JsEngine::~JsEngine() {
    if (m_context != nullptr) duk_destroy_heap(m_context);
}

bool JsEngine::makeHeap() {
    m_context = duk_create_heap(dukAlloc, dukRealloc, dukFree, this, dukFatal);
    return m_context != nullptr;
}

bool JsEngine::reset() {
    if (m_context != nullptr) duk_destroy_heap(m_context);
    m_context = nullptr;
    return makeHeap();
}

bool JsEngine::addCode(std::string_view code) {
    if (m_context == nullptr) return false;
    bool ok = duk_peval_lstring(m_context, code.data(), code.size()) == 0;
    duk_pop(m_context);
    return ok;
}

JsEngine::Value JsEngine::evaluate(std::string_view expression) {
    Value value;
    if (m_context == nullptr) return value;
    if (duk_peval_lstring(m_context, expression.data(), expression.size()) == 0) {
        if (duk_is_number(m_context, -1)) {
            // Engines with an integer type hand back whole numbers in 32-bit range as integers;
            // everything else (fractions, larger numbers, NaN) is not an integer result.
            double number = duk_get_number(m_context, -1);
            if (std::isfinite(number) && number == std::trunc(number) && number >= -2147483648.0 &&
                number <= 2147483647.0) {
                value.kind = Value::Integer;
                value.integer = static_cast<int32_t>(number);
            }
        } else if (duk_is_string(m_context, -1)) {
            duk_size_t length = 0;
            const char* text = duk_get_lstring(m_context, -1, &length);
            value.kind = Value::String;
            value.text.assign(text, length);
        }
    }
    duk_pop(m_context);
    return value;
}

bool JsEngine::timedOut() const {
    if (m_deadline == nullptr) return false;
    int64_t deadline = m_deadline->load(std::memory_order_relaxed);
    return deadline != 0 && steadyMillis() >= deadline;
}

void* JsEngine::allocate(size_t size) {
    if (m_memoryLimit != 0 && (size > m_memoryLimit || m_memoryUsed > m_memoryLimit - size)) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    m_memoryUsed += size;
    return block + kHeader;
}

void* JsEngine::reallocate(void* block, size_t size) {
    if (block == nullptr) return allocate(size);
    auto* base = static_cast<unsigned char*>(block) - kHeader;
    size_t oldSize;
    std::memcpy(&oldSize, base, sizeof oldSize);
    if (size == 0) {
        release(block);
        return nullptr;
    }
    if (size > oldSize && m_memoryLimit != 0 &&
        (size - oldSize > m_memoryLimit || m_memoryUsed > m_memoryLimit - (size - oldSize)))
        return nullptr;
    auto* grown = static_cast<unsigned char*>(std::realloc(base, size + kHeader));
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, &size, sizeof size);
    m_memoryUsed = m_memoryUsed - oldSize + size;
    return grown + kHeader;
}

void JsEngine::release(void* block) {
    if (block == nullptr) return;
    auto* base = static_cast<unsigned char*>(block) - kHeader;
    size_t size;
    std::memcpy(&size, base, sizeof size);
    m_memoryUsed -= size;
    std::free(base);
}

} // namespace ykscript

// The interrupt check our Duktape build is configured with (see duk_config.h beside this build).
extern "C" duk_bool_t ykDukExecTimeout(void* udata) {
    return udata != nullptr && static_cast<const ykscript::JsEngine*>(udata)->timedOut() ? 1 : 0;
}
