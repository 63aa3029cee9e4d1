// Developer switches from "debug.ini" in the data folder, and the debug writer thread that saves
// diagnostic files into its "Save" folder. Without debug.ini everything here is off.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Yomiraku {

// A work item for the debug writer thread.
class DebugTask {
public:
    virtual ~DebugTask() = default;
    virtual void run() = 0;
};

// Writes bytes to saveFolder/name, created anew; failures are ignored. A name is one file name:
// separators in it become "_", and "", "." and ".." write nothing.
class AsyncWriteFile : public DebugTask {
public:
    AsyncWriteFile(std::filesystem::path saveFolder, std::string name,
                   std::shared_ptr<const std::string> bytes)
        : m_saveFolder(std::move(saveFolder)), m_name(std::move(name)), m_bytes(std::move(bytes)) {}
    void run() override;

private:
    std::filesystem::path m_saveFolder;
    std::string m_name;
    std::shared_ptr<const std::string> m_bytes;
};

// Owns the debug writer thread when debug.ini exists; the destructor lets the queued items run,
// then stops and joins it.
class DebugOptions {
public:
    enum Flag : unsigned {
        kPackage = 1,     // look site scripts up as local packages too
        kSaveCloud = 2,   // save the server's replies
        kSaveContext = 4, // save parse contexts
        kFullDump = 8,    // crash dumps with the full memory
    };

    // Reads folder/"debug.ini" when it exists: creates folder/"Save", reads the four integers of
    // section "Config" (default 0) into the flags and starts the writer thread.
    explicit DebugOptions(const std::filesystem::path& folder);
    ~DebugOptions();
    DebugOptions(const DebugOptions&) = delete;
    DebugOptions& operator=(const DebugOptions&) = delete;

    // Whether debug.ini existed at construction.
    bool exists() const { return m_exists; }
    // The Flag bits that were switched on; 0 without debug.ini.
    unsigned flags() const { return m_flags; }
    bool has(Flag flag) const { return (m_flags & flag) != 0; }
    const std::filesystem::path& iniPath() const { return m_iniPath; }
    // The folder that saved files go to ("Save" beside debug.ini).
    std::filesystem::path saveFolder() const;

    // "StartCommand" of section "Config", read now, at most 259 characters; empty without the file.
    std::string startCommand() const;
    // The local script file for a site key from section "Scripts", read now; empty unless the
    // value names an existing file (a relative path resolves against the data folder).
    std::string localScript(std::string_view siteKey) const;

    // Hands task to the writer thread and returns true; without debug.ini destroys it and returns false.
    bool post(std::unique_ptr<DebugTask> task);
    // Posts an AsyncWriteFile of bytes to "Save"/name.
    bool saveFile(std::string name, std::shared_ptr<const std::string> bytes);

private:
    void writerLoop();

    std::filesystem::path m_folder;
    std::filesystem::path m_iniPath;
    bool m_exists = false;
    unsigned m_flags = 0;

    std::thread m_writer;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::unique_ptr<DebugTask>> m_queue; // a null item ends the thread
};

} // namespace Yomiraku
