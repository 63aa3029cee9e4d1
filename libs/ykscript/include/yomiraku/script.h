// The script host: one live site script per object, driven by the program through plain strings in
// and JSON text out. Objects are made and destroyed only by this library (see the exports below).
#pragma once

#include <cstddef>
#include <cstdint>

#define YK_SCRIPT_API __attribute__((visibility("default")))

namespace Yomiraku {

// Result codes of the Script operations that return a number (code 5 is unused).
enum ScriptResult : int {
    kScriptSuccess = 0,         // success; the output object holds the result
    kScriptFailed = 1,          // entry function missing or the script raised an error (see GetErrorText)
    kScriptBadArguments = 2,    // a null or empty argument, or a name that is not a host-table name
    kScriptBadResult = 3,       // the entry function returned a value of the wrong shape
    kScriptNoParseImages = 4,   // the script defines no Yomiraku_ParseImages
    kScriptHookUnavailable = 6, // the hook is not enabled or not defined
    kScriptHookTrue = 7,        // the hook returned true
    kScriptHookOther = 8,       // the hook returned anything else
};

// Output buffer implemented by the caller; every text a Script returns arrives through it.
class MemObject {
public:
    // Resizes the object's own storage to exactly size bytes and returns it; the library then copies
    // size bytes in. Returning null makes the operation report failure.
    virtual void* Alloc(size_t size) = 0;

protected:
    ~MemObject() = default;
};

// Source of plain script text for YkDevLoadScript.
class ScriptReader {
public:
    // The script's length in bytes.
    virtual size_t GetSize() = 0;
    // Copies the whole script (GetSize bytes) into buffer; true when all bytes were delivered.
    virtual bool Read(void* buffer) = 0;

protected:
    ~ScriptReader() = default;
};

// The program's observer of an image listing; called back from the script's ykapi2.Notify on the
// thread that runs ParseImages. Slots 0 and 1 are required; the others do nothing unless overridden.
class NotifyCallback {
public:
    // "count": the number of images to expect.
    virtual void OnCount(int count) = 0;
    // "URL": one image address found.
    virtual void OnUrl(const char* url) = 0;
    // "cookie": cookie text for the image requests.
    virtual void OnCookie(const char* cookie) {}
    // "headers": extra request header text for the image requests.
    virtual void OnHeaders(const char* headers) {}
    // "save": diagnostic bytes from the script, with their exact length.
    virtual void OnSave(const void* data, size_t size) {}
    // "navigate": load the address in the host's browser; return once it has loaded.
    virtual void OnNavigate(const char* url) {}

protected:
    ~NotifyCallback() = default;
};

// One loaded site script. Operations that run Lua hold the object's re-entrant lock for their whole
// duration (also while the script waits for HTTP), so one object may be shared by threads; different
// objects run in parallel. SetInteger, SetString, CheckVersion, GetErrorText, GetExample and
// EnableHook take no lock: call them right after loading, before the object is shared.
// Page texts are UTF-8 or the site's bytes; a length of 0 means NUL-terminated.
class Script {
public:
    // True when the script needs a newer program (or its strVersion is not four decimal numbers);
    // then out receives the script's strAppVersion when that is a string.
    virtual bool CheckVersion(MemObject* out) = 0;
    // Stores an integer under a host-table name; 0, or 2 for a name that is not one.
    virtual int SetInteger(const char* name, int32_t value) = 0;
    // Stores a string under a host-table name; 0, or 2 for a name that is not one or a null text.
    virtual int SetString(const char* name, const char* text) = 0;
    // Runs Yomiraku_ParseInfo(url, text); on 0 out holds a JSON object with a string "name".
    virtual int ParseInfo(MemObject* out, const char* url, const char* text, size_t length) = 0;
    // Runs Yomiraku_ParseVolumes(url, text); on 0 out holds a JSON array ("[]" for an empty table).
    virtual int ParseVolumes(MemObject* out, const char* url, const char* text, size_t length) = 0;
    // True when the script defines no function Yomiraku_ParseImages.
    virtual bool LacksParseImages() = 0;
    // Runs Yomiraku_ParseImages(url) with observer receiving Notify calls; on 0 out holds a non-empty
    // JSON array. The observer is forgotten again on every outcome.
    virtual int ParseImages(MemObject* out, const char* url, NotifyCallback* observer) = 0;
    // Copies the last error text into out; false (out untouched) when there is none.
    virtual bool GetErrorText(MemObject* out) = 0;
    // Copies the script's strExample into out; true when it is a non-empty string.
    virtual bool GetExample(MemObject* out) = 0;
    // Enables the global function of that name as a hook; false when already enabled or name is empty.
    virtual bool EnableHook(const char* name) = 0;
    // Calls an enabled hook with (url, text): 7 when it returns true, 8 for anything else, 6 when not
    // enabled or not a function, 2 for an empty url or text, 1 on a script error.
    virtual int CallHook(const char* name, const char* url, const char* text, size_t length) = 0;

protected:
    ~Script() = default;
};

} // namespace Yomiraku

extern "C" {

// Deciphers a script package (a copy of the bytes; the input is not changed) and runs it. A new
// script, or null when the package is empty or the script fails to load or run.
YK_SCRIPT_API Yomiraku::Script* YkLoadScript(const void* data, size_t size);

// Loads plain Lua source from reader. A new script, or null; on failure the Lua error text is
// written into error when error is not null.
YK_SCRIPT_API Yomiraku::Script* YkDevLoadScript(Yomiraku::ScriptReader* reader, Yomiraku::MemObject* error);

// Destroys *script and sets it to null; false when script or *script is null.
YK_SCRIPT_API bool YkReleaseScript(Yomiraku::Script** script);

// Enciphers or deciphers (the same operation) size bytes in place with the package key, as
// YkLoadScript expects packages. Does nothing for null data.
YK_SCRIPT_API void YkCipherPackage(void* data, size_t size);
}
