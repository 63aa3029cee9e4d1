// Parse and serialize speed of ykcommon against cJSON on a document shaped like a script result:
// an information dictionary and an array of volume dictionaries with UTF-8 titles and addresses.
#include <ykcommon/json.h>

#include <cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string makeDocument(size_t targetBytes) {
    std::string doc =
        R"({"info":{"name":"\u6d77\u8cca\u738b ONE PIECE","author":"尾田栄一郎","status":1,)"
        R"("cover":"https:\/\/img.example.com\/covers\/one-piece.jpg","rating":9.25,)"
        R"("tags":["冒险","热血","少年"],"finished":false,"description":"A \"pirate\" saga.\n\tLong."},)"
        R"("volumes":[)";
    const char* words[] = {"第",      "话",    "卷",     "番外",   "特别篇",
                           "Chapter", "Extra", "新世界", "和之国", "最终章"};
    for (int i = 0; doc.size() < targetBytes; ++i) {
        if (i) doc += ',';
        // Word 0 is used when i is a multiple of 3 and word 5 otherwise, then comes the number i+1
        // and a suffix from words 1 to 9. For i = 4 that is "Chapter", "5" and words[5] again,
        // giving "Chapter5Chapter".
        std::string title = std::string(words[i % 3 == 0 ? 0 : 5]) + std::to_string(i + 1) + words[1 + i % 9];
        // Every 17th volume, starting with the first, has "new" set to true. Ids step by 7 from
        // 100000, and pages cycle from 18 to 26.
        doc += R"({"title":")" + title + R"(","url":"https://www.example.com/comic/12345/)" +
               std::to_string(i) + R"(.html","id":)" + std::to_string(100000 + i * 7) + R"(,"pages":)" +
               std::to_string(18 + i % 9) + R"(,"group":"单话","new":)" + (i % 17 == 0 ? "true" : "false") +
               "}";
    }
    return doc + "]}";
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Runs each contender in turn for several rounds so that machine noise hits both alike; keeps the best round.
struct Result {
    double ours = 1e9;
    double peer = 1e9;
};

// Only the durations the lambdas return are summed, so each side decides what its clock covers.
// Each round's per-call average is kept if it beats the best so far; the 1e9 start lets the first
// round always win.
template <class Ours, class Peer> Result race(int rounds, int iterations, Ours ours, Peer peer) {
    Result r;
    for (int round = 0; round < rounds; ++round) {
        Clock::duration a{}, b{};
        for (int i = 0; i < iterations; ++i)
            a += ours();
        for (int i = 0; i < iterations; ++i)
            b += peer();
        r.ours = std::min(r.ours, seconds(a) / iterations);
        r.peer = std::min(r.peer, seconds(b) / iterations);
    }
    return r;
}

void report(const char* what, double megabytes, const Result& r) {
    // Rates are the document size, in units of 1,048,576 bytes, divided by the best seconds per
    // call. A ratio above 1 means ykcommon was faster.
    double ours = megabytes / r.ours, peer = megabytes / r.peer;
    std::printf("%-10s ykcommon %8.1f MB/s   cJSON %8.1f MB/s   ratio %.2fx\n", what, ours, peer,
                ours / peer);
}

} // namespace

int main(int argc, char** argv) {
    // Seven rounds unless the first argument gives another count.
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const std::string doc = makeDocument(1 << 20);
    const double megabytes = double(doc.size()) / (1 << 20);
    std::printf("document: %zu bytes\n", doc.size());

    // Both must read the same tree before their speed means anything.
    JsonParser* p = startParseMemory(doc.data(), static_cast<uint32_t>(doc.size()));
    JsonValue* ours = jsonParse(p);
    finishParsing(&p);
    cJSON* peer = cJSON_ParseWithLength(doc.data(), doc.size());
    JsonValue* volumes = nullptr;
    lookupDictionaryMember(ours, "volumes", &volumes);
    // Only the number of volumes is compared, each count read from that parser's own tree.
    if (!ours || !peer ||
        getArraySize(volumes) != unsigned(cJSON_GetArraySize(cJSON_GetObjectItem(peer, "volumes")))) {
        std::fprintf(stderr, "the parsers disagree on the document\n");
        return 1;
    }

    Result parse = race(
        rounds, 10,
        [&] {
            // The clock covers the parser from start to finishParsing. Freeing the tree happens
            // after t1 and is not counted; the same holds for cJSON_Delete below.
            auto t0 = Clock::now();
            JsonParser* h = startParseMemory(doc.data(), static_cast<uint32_t>(doc.size()));
            JsonValue* v = jsonParse(h);
            finishParsing(&h);
            auto t1 = Clock::now();
            deleteValue(&v);
            return t1 - t0;
        },
        [&] {
            auto t0 = Clock::now();
            cJSON* v = cJSON_ParseWithLength(doc.data(), doc.size());
            auto t1 = Clock::now();
            cJSON_Delete(v);
            return t1 - t0;
        });
    report("parse", megabytes, parse);

    size_t oursBytes = 0, peerBytes = 0;
    Result serialize = race(
        rounds, 10,
        [&] {
            auto t0 = Clock::now();
            std::string out; // collected the way the program and the script host collect it
            // The callback appends each chunk as a C string, so the timed work includes growing
            // the string.
            jsonSerialize(
                ours, [](const char* chunk, void* ctx) { *static_cast<std::string*>(ctx) += chunk; }, &out);
            auto t1 = Clock::now();
            oursBytes = out.size();
            return t1 - t0;
        },
        [&] {
            auto t0 = Clock::now();
            char* out = cJSON_PrintUnformatted(peer);
            auto t1 = Clock::now();
            // The length is taken after t1, so only cJSON_PrintUnformatted is timed.
            peerBytes = std::string(out).size();
            cJSON_free(out);
            return t1 - t0;
        });
    report("serialize", megabytes, serialize);
    std::printf("serialized: ykcommon %zu bytes, cJSON %zu bytes (rates use the document size)\n", oursBytes,
                peerBytes);

    // The trees parsed before the race are the ones both serializers wrote out, and they are freed
    // only here.
    deleteValue(&ours);
    cJSON_Delete(peer);
    return 0;
}
