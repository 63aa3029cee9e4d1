// A database file from disk is outside input: whatever it holds, opening it and reading the task
// tables and settings must neither crash nor hang.
#include "store/db_tasks.h"

#include <nimbrel/nbdb.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace Yomiraku;

namespace {

// One folder for the whole run, in memory when possible: every open commits to the file, and on a
// disk each commit waits for the data to reach it.
struct FuzzFolder {
    FuzzFolder() {
        char inMemory[] = "/dev/shm/yk_store_fuzz_XXXXXX";
        char onDisk[] = "/tmp/yk_store_fuzz_XXXXXX";
        const char* made = mkdtemp(inMemory);
        if (made == nullptr) made = mkdtemp(onDisk);
        if (made == nullptr) std::abort();
        path = made;
    }
    ~FuzzFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

const fs::path& fuzzFolder() {
    static const FuzzFolder folder;
    return folder.path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& folder = fuzzFolder();
    fs::remove(folder / "Yomiraku.dat-journal");
    std::ofstream(folder / "Yomiraku.dat", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    // Opening creates the download folder named in the file; keep a mutated name from creating
    // folders elsewhere on this machine.
    if (NbDatabase* db = NbCreateDatabaseObject()) {
        if (db->Open((folder / "Yomiraku.dat").c_str(), 0) == 0)
            db->Execute("DELETE FROM Config2 WHERE key='DownloadFolder';");
        NbDestroyDatabaseObject(&db);
    }

    DBWorker worker;
    if (!worker.Open(folder)) return 0;
    std::vector<TaskRecord> tasks;
    LoadTasks load(tasks);
    worker.RunSync(load);
    for (size_t i = 0; i < tasks.size() && i < 32; ++i) {
        LoadTaskImages images(tasks[i].rowid);
        worker.RunSync(images);
    }
    GetFinishedTasks finished;
    worker.RunSync(finished);
    worker.GetSettingInt("RenameType", 1);
    worker.GetSetting("DownloadFolder");
    worker.Close();
    return 0;
}
