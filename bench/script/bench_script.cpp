// Times the script host on its two heavy paths, each beside the bare engine doing the same work:
// ParseVolumes of a 2,000-volume page (host: page in, JSON text out; bare Lua: the same script call
// with the result left as a table) and Eval of a packed page script (host JsInterpreter vs. the system
// Duktape library).
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "duktape.h"
#include "yomiraku/script.h"

namespace {

// The host hands its results through Alloc. Each call replaces value with a zero-filled string of
// the requested size and returns its storage, so after a call value holds only the latest result
// or error text.
class Sink final : public Yomiraku::MemObject {
public:
    void* Alloc(size_t size) override {
        value.assign(size, '\0');
        return value.data();
    }
    std::string value;
};

// The script cuts the chapters list out with a lazy match, then reads href, title and date from
// each entry. Relative addresses get the host prefix, and titles lose their leading and trailing
// spaces.
const char* kVolumeScript = R"lua(
function Yomiraku_ParseVolumes(url, page)
  local volumes = {}
  local list = page:match('<ul id="chapters">(.-)</ul>')
  for href, title, date in list:gmatch('<li><a href="(.-)" title=".-">(.-)</a><span class="date">(.-)</span></li>') do
    if not href:match("^http") then href = "http://comic.test" .. href end
    volumes[#volumes + 1] = { title = title:gsub("^%s+", ""):gsub("%s+$", ""), url = href, date = date }
  end
  return volumes
end
)lua";

std::string volumePage() {
    std::string page = "<html><head><title>A long running comic</title></head><body><div class=\"info\">"
                       "<h1>A long running comic</h1><p>" +
                       std::string(4000, 'x') + "</p></div><ul id=\"chapters\">";
    char line[256];
    // Numbers run from 2000 down to 1, so the list ends with volume 1. Months fall in 1 to 12 and
    // days in 1 to 28. The 4,000-character filler sits before the list, so the match has to skip
    // it.
    for (int i = 2000; i >= 1; --i) {
        std::snprintf(line, sizeof line,
                      "<li><a href=\"/comic/8812/%d.html\" title=\"Chapter %d\">  第%d话 Chapter %d  </a>"
                      "<span class=\"date\">2024-%02d-%02d</span></li>\n",
                      100000 + i, i, i, i, i % 12 + 1, i % 28 + 1);
        page += line;
    }
    return page + "</ul></body></html>";
}

// The packer's word code: base 62 with digits, lower case, then upper case letters.
std::string wordCode(int index) {
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Higher digits come first through the recursion. For example, 70 gives wordCode(1) +
    // digits[8], that is "18"; indices below 62 give a single character.
    return (index < 62 ? std::string() : wordCode(index / 62)) + digits[index % 62];
}

// Packs code the way sites do: every word becomes its index in a dictionary passed beside it.
std::string packedScript() {
    std::string code = "var chapter={id:7,title:\"Chapter 7\",pages:[";
    // The 300 image addresses are numbered 1 to 300; the last is the one main looks for after
    // unpacking.
    for (int i = 1; i <= 300; ++i)
        code += std::string(i > 1 ? "," : "") + "\"http://img.comic.test/c7/" + std::to_string(i) + ".jpg\"";
    code += "]};";
    std::vector<std::string> words;
    std::map<std::string, int> indices;
    std::string payload;
    for (size_t i = 0; i < code.size();) {
        // Any character other than a letter, digit or underscore is copied as it is, with double
        // quotes written as \". The conditional evaluates code[i++] before either branch runs, so
        // code[i - 1] is the character just tested.
        if (!std::isalnum(static_cast<unsigned char>(code[i])) && code[i] != '_') {
            payload += code[i++] == '"' ? "\\\"" : std::string(1, code[i - 1]);
            continue;
        }
        size_t end = i;
        while (end < code.size() && (std::isalnum(static_cast<unsigned char>(code[end])) || code[end] == '_'))
            ++end;
        std::string word = code.substr(i, end - i);
        // A word keeps the index of its first appearance. Repeated words such as "http" therefore
        // share one code, and the dictionary lists each word once.
        auto [it, added] = indices.emplace(word, static_cast<int>(words.size()));
        if (added) words.push_back(word);
        payload += wordCode(it->second);
        i = end;
    }
    std::string dictionary;
    for (const std::string& word : words)
        dictionary += (dictionary.empty() ? "" : "|") + word;
    // The decoder counts c down from the word count and replaces each whole-word code with k[c].
    // Codes below 36 are spelled by toString(36) and codes 36 to 61 by fromCharCode(c+29), the
    // upper case letters wordCode uses.
    return "(function(p,a,c,k,e,d){e=function(c){return(c<a?'':e(parseInt(c/"
           "a)))+((c=c%a)>35?String.fromCharCode(c+29):"
           "c.toString(36))};if(!''.replace(/^/,String)){while(c--)d[e(c)]=k[c]||e(c);k=[function(e){return "
           "d[e]}];"
           "e=function(){return'\\\\w+'};c=1};while(c--)if(k[c])p=p.replace(new "
           "RegExp('\\\\b'+e(c)+'\\\\b','g'),k[c]);"
           "return p}('" +
           payload + "',62," + std::to_string(words.size()) + ",'" + dictionary + "'.split('|'),0,{}))";
}

class ScriptText final : public Yomiraku::ScriptReader {
public:
    explicit ScriptText(std::string text) : m_text(std::move(text)) {}
    size_t GetSize() override { return m_text.size(); }
    // Read copies the whole text, so the caller must pass a buffer of at least GetSize() bytes.
    bool Read(void* buffer) override {
        std::memcpy(buffer, m_text.data(), m_text.size());
        return true;
    }

private:
    std::string m_text;
};

template <typename F> double microsPerCall(int calls, F&& call) {
    call(); // warm up
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        call();
    // Returns the mean in microseconds over the timed calls only.
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count() /
           calls;
}

void report(const char* what, double ours, double peer) {
    // A ratio above 1 means the host took longer per call than the bare engine.
    std::printf("%-44s ours %10.1f us/call   bare engine %10.1f us/call   ratio %.2fx\n", what, ours, peer,
                ours / peer);
}

} // namespace

int main() {
    const std::string page = volumePage();

    // ParseVolumes through the host.
    ScriptText text(kVolumeScript);
    Yomiraku::Script* script = YkDevLoadScript(&text, nullptr);
    if (script == nullptr) return 1;
    Sink out;
    // One untimed call checks that the script works, showing the host's error text through the
    // same Sink, before any timing.
    if (script->ParseVolumes(&out, "http://comic.test/comic/8812/", page.c_str(), page.size()) != 0) {
        script->GetErrorText(&out);
        std::fprintf(stderr, "ParseVolumes failed: %s\n", out.value.c_str());
        return 1;
    }
    double ours = microsPerCall(30, [&] {
        if (int rc = script->ParseVolumes(&out, "http://comic.test/comic/8812/", page.c_str(), page.size());
            rc != 0) {
            script->GetErrorText(&out);
            std::fprintf(stderr, "ParseVolumes gave %d: %s\n", rc, out.value.c_str());
            std::abort();
        }
    });
    // Volume 1 is the last entry on the page, so finding its trimmed title shows the whole list
    // was read and trimmed.
    if (out.value.find("第1话 Chapter 1") == std::string::npos) return 1;

    // The same call in a bare Lua state.
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // luaL_dostring only defines the function; the timed calls below invoke it.
    if (luaL_dostring(L, kVolumeScript) != LUA_OK) return 1;
    double bare = microsPerCall(30, [&] {
        lua_getglobal(L, "Yomiraku_ParseVolumes");
        lua_pushstring(L, "http://comic.test/comic/8812/");
        lua_pushlstring(L, page.data(), page.size());
        // Exactly 2000 entries must come back. The result is popped after each call so the stack
        // does not grow over the 30 calls.
        if (lua_pcall(L, 2, 1, 0) != LUA_OK || lua_rawlen(L, -1) != 2000) {
            std::fprintf(stderr, "bare Lua call failed: %s (%zu)\n", lua_tostring(L, -1), lua_rawlen(L, -1));
            std::abort();
        }
        lua_pop(L, 1);
    });
    lua_close(L);
    std::printf("page %zu bytes, result %zu bytes of JSON\n", page.size(), out.value.size());
    report("ParseVolumes, 2,000 volumes", ours, bare);

    // Eval of a packed page script through the host's JsInterpreter.
    const std::string packed = packedScript();
    // When loaded, this script creates one JsInterpreter. ParseInfo then returns the evaluated
    // text as the info name, so out.value receives it inside the host's result.
    ScriptText evalText(
        std::string("js = ykapi2.NewObject('JsInterpreter')\n"
                    "function Yomiraku_ParseInfo(url, code) return { name = js:Eval(code) } end\n"));
    Yomiraku::Script* evaluator = YkDevLoadScript(&evalText, nullptr);
    if (evaluator == nullptr) return 1;
    if (evaluator->ParseInfo(&out, "http://comic.test/", packed.c_str(), packed.size()) != 0) {
        std::fprintf(stderr, "cannot evaluate the packed script: %.300s\n", packed.c_str());
        return 1;
    }
    double oursEval = microsPerCall(200, [&] {
        if (evaluator->ParseInfo(&out, "http://comic.test/", packed.c_str(), packed.size()) != 0)
            std::abort();
    });
    // Finding the last image address shows that the unpacked text reached the host's result
    // intact.
    if (out.value.find("http://img.comic.test/c7/300.jpg") == std::string::npos) {
        std::fprintf(stderr, "unexpected unpacked text: %.200s\n", out.value.c_str());
        return 1;
    }
    duk_context* ctx = duk_create_heap_default();
    double bareEval = microsPerCall(200, [&] {
        // The same heap serves every call. Each call must leave a string on top, which is popped
        // to keep the stack balanced.
        if (duk_peval_lstring(ctx, packed.data(), packed.size()) != 0 || !duk_is_string(ctx, -1))
            std::abort();
        duk_pop(ctx);
    });
    duk_destroy_heap(ctx);
    report("Eval of a packed page script (300 images)", oursEval, bareEval);

    // Both scripts are released by passing the addresses of their pointers.
    YkReleaseScript(&evaluator);
    YkReleaseScript(&script);
    return 0;
}
