// Loopback throughput of nbhttp against the curl command line, both fetching from the same server in
// the same run: one 256 MiB body into memory and into a file, then 2,000 bodies of 200 KiB over 5
// clients at once. Every fetch runs in a child process timed from spawn to exit, so both sides pay
// the same start-up and the peak resident memory of each nbhttp child can be read.
#include "loopback_server.h"

#include "nimbrel/http.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace {

constexpr size_t kBigSize = 256u << 20;
constexpr size_t kSmallSize = 200u << 10;
constexpr int kSmallCount = 2000;
constexpr int kClients = 5;
constexpr int kRounds = 3;

// Peak resident memory of this process in KiB.
long peakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Counts finished requests of any client and lets the main thread wait for all of them.
class Counter : public Nimbrel::HttpObserver {
public:
    Counter(int expected, bool copyOut) : m_left(expected), m_copyOut(copyOut) {}
    void OnRequestError(Nimbrel::Http::Request*, int code) override {
        if (code != Nimbrel::ReadFailed) fail();
    }
    void OnResponseError(Nimbrel::Http::Response*, int) override { fail(); }
    void OnData(Nimbrel::Http::Response*, unsigned bytes) override { m_bytes += bytes; }
    void OnComplete(Nimbrel::Http::Response* response, const char* file) override {
        if (!file) {
            // A real caller copies the body out, so the copy is part of the measurement.
            Nimbrel::PODBuffer<unsigned char> body;
            if (m_copyOut && !response->GetContent(&body)) m_failed = true;
            m_bytes += body.value.size();
        }
        done();
    }
    bool wait() {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [&] { return m_left == 0; });
        return !m_failed;
    }
    size_t bytes() const { return m_bytes; }

private:
    void fail() {
        m_failed = true;
        done();
    }
    void done() {
        std::lock_guard<std::mutex> guard(m_lock);
        if (--m_left == 0) m_changed.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_left;
    const bool m_copyOut;
    std::atomic<bool> m_failed{false};
    std::atomic<size_t> m_bytes{0};
};

// Child side: fetch and report "ok <peak KiB>" on standard output.
int fetch(int argc, char** argv) {
    std::string mode = argv[2];
    std::string url = argv[3];
    if (mode == "many") {
        const int count = std::atoi(argv[4]);
        const int clients = std::atoi(argv[5]);
        Counter counter(count, true);
        std::vector<Nimbrel::Http*> pool;
        for (int i = 0; i < clients; ++i)
            pool.push_back(NbHttpCreate(nullptr));
        for (int i = 0; i < count; ++i) {
            std::string target = url + "/" + std::to_string(i);
            pool[i % clients]
                ->CreateRequest("GET", target.c_str(), &counter, nullptr)
                ->Send(Nimbrel::SharedWorker);
        }
        bool ok = counter.wait() && counter.bytes() == kSmallSize * count;
        for (auto*& client : pool)
            NbHttpDestroy(&client);
        std::printf("%s %ld\n", ok ? "ok" : "failed", peakRssKiB());
        return ok ? 0 : 1;
    }
    // "stored" leaves the body in the library, counting it through OnData instead of copying it out.
    Counter counter(1, mode == "memory");
    Nimbrel::Http* client = NbHttpCreate(nullptr);
    Nimbrel::Http::Request* request = client->CreateRequest("GET", url.c_str(), &counter, nullptr);
    if (mode == "file") request->SetOutputFile(argv[4]);
    if (mode == "stored") request->SetOption(Nimbrel::NotifyData, true);
    request->Send(Nimbrel::SharedWorker);
    bool ok = counter.wait();
    if (mode != "file") ok = ok && counter.bytes() == kBigSize;
    NbHttpDestroy(&client);
    std::printf("%s %ld\n", ok ? "ok" : "failed", peakRssKiB());
    return ok ? 0 : 1;
}

struct Run {
    double seconds = 0;
    std::string output;
    bool ok = false;
};

// Spawns a program, collects its standard output and times it from spawn to exit.
Run runProgram(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    // curl draws progress bars on standard error even with -s when running in parallel.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    Run run;
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], chunk, sizeof(chunk))) > 0)
        run.output.append(chunk, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    if (spawned != 0) return run;
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// Best of a few rounds, the two sides taking turns, so that a neighbour's burst of work on a shared
// machine weighs on both alike.
std::pair<Run, Run> bestOfPair(const std::vector<std::string>& oursArgs,
                               const std::vector<std::string>& curlArgs) {
    Run ours, curl;
    for (int round = 0; round < kRounds; ++round) {
        for (auto [args, fastest] : {std::pair{&oursArgs, &ours}, std::pair{&curlArgs, &curl}}) {
            Run run = runProgram(*args);
            if (!run.ok) {
                *fastest = run;
                return {ours, curl};
            }
            if (!fastest->ok || run.seconds < fastest->seconds) *fastest = run;
        }
    }
    return {ours, curl};
}

long reportedPeakKiB(const Run& run) {
    long kib = -1;
    std::sscanf(run.output.c_str(), "ok %ld", &kib);
    return kib;
}

bool compare(const char* name, double megabytes, const Run& ours, const Run& curl) {
    if (!ours.ok || !curl.ok) {
        std::printf("%-28s FAILED (nbhttp %s, curl %s)\n", name, ours.ok ? "ok" : "failed",
                    curl.ok ? "ok" : "failed");
        return false;
    }
    double ratio = curl.seconds / ours.seconds;
    std::printf("%-28s nbhttp %7.3f s (%6.0f MB/s)  curl %7.3f s (%6.0f MB/s)  ratio %.2f  %s\n", name,
                ours.seconds, megabytes / ours.seconds, curl.seconds, megabytes / curl.seconds, ratio,
                ratio >= 0.9 ? "meets 0.9" : "BELOW 0.9");
    return ratio >= 0.9;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "fetch") == 0) return fetch(argc, argv);

    auto big = std::make_shared<std::string>(kBigSize, '\0');
    for (size_t i = 0; i < big->size(); ++i)
        (*big)[i] = static_cast<char>('a' + i * 31 % 26);
    auto small = std::make_shared<const std::string>(big->substr(0, kSmallSize));
    std::shared_ptr<const std::string> bigBody = big;
    yktest::LoopbackServer server([&](const yktest::ReceivedRequest& request) {
        auto body = request.target == "/big" ? bigBody : small;
        return yktest::Reply{"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(body->size()) + "\r\n\r\n",
                             body, yktest::Reply::Then::KeepAlive, 0};
    });

    const std::string self = "/proc/self/exe";
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("nbhttp-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string ourFile = (dir / "nbhttp.bin").string();
    const std::string curlFile = (dir / "curl.bin").string();
    const std::string bigUrl = server.url("/big");
    bool allMet = true;
    std::printf("nbhttp against the curl command line on loopback, best of %d rounds each\n", kRounds);

    // The curl command line keeps a body in memory only as a file in a memory file system, so that is its
    // side of the in-memory case. Ours is shown twice: the body received and kept by the library, and the
    // same with the caller copying it out through GetContent into a fresh PODBuffer, which allocates,
    // clears and fills another 256 MiB.
    const bool haveShm = std::filesystem::is_directory("/dev/shm");
    const std::string curlMemory =
        haveShm ? "/dev/shm/nbhttp-bench-" + std::to_string(::getpid()) : "/dev/null";
    auto [ours, curl] =
        bestOfPair({self, "fetch", "stored", bigUrl}, {"curl", "-s", "-f", "-o", curlMemory, bigUrl});
    allMet &= compare("(a) 256 MiB into memory", 256 * 1.048576, ours, curl);
    auto [copied, curlAgain] =
        bestOfPair({self, "fetch", "memory", bigUrl}, {"curl", "-s", "-f", "-o", curlMemory, bigUrl});
    compare("    plus caller's copy-out", 256 * 1.048576, copied, curlAgain);
    std::printf("    curl's side: %s; nbhttp peak resident memory with the copy: %ld KiB\n",
                haveShm ? "a file in /dev/shm" : "/dev/null", reportedPeakKiB(copied));
    if (haveShm) std::filesystem::remove(curlMemory);

    std::tie(ours, curl) =
        bestOfPair({self, "fetch", "file", bigUrl, ourFile}, {"curl", "-s", "-f", "-o", curlFile, bigUrl});
    allMet &= compare("(a) 256 MiB into a file", 256 * 1.048576, ours, curl);
    long peak = reportedPeakKiB(ours);
    bool sameBytes =
        std::filesystem::file_size(ourFile) == kBigSize && std::filesystem::file_size(curlFile) == kBigSize;
    std::printf("    nbhttp peak resident memory: %ld KiB (target below 32768 KiB: %s); files complete: %s\n",
                peak, peak >= 0 && peak < 32768 ? "met" : "MISSED", sameBytes ? "yes" : "NO");
    allMet &= peak >= 0 && peak < 32768 && sameBytes;

    // curl reads the 2,000 transfers from a config file; a command line that long is unwieldy.
    const std::string config = (dir / "many.curlrc").string();
    {
        std::ofstream out(config);
        for (int i = 0; i < kSmallCount; ++i)
            out << "url = \"" << server.url("/small/" + std::to_string(i)) << "\"\noutput = \"/dev/null\"\n";
    }
    std::tie(ours, curl) = bestOfPair(
        {self, "fetch", "many", server.url("/small"), std::to_string(kSmallCount), std::to_string(kClients)},
        {"curl", "-s", "-f", "--parallel", "--parallel-max", std::to_string(kClients), "-K", config});
    allMet &= compare("(b) 2000 x 200 KiB, 5 at once", kSmallCount * 0.2048, ours, curl);

    std::filesystem::remove_all(dir);
    std::printf("%s\n", allMet ? "all targets met" : "some targets missed");
    return allMet ? 0 : 1;
}
