// debug.ini and the debug writer thread. The switches are read once; StartCommand and the local
// script paths are read from the file whenever they are asked for.
#include "settings/debug_options.h"

#include "lang/inifile.h"

#include <fstream>
#include <system_error>

namespace Yomiraku {
namespace {

constexpr size_t kMaxStartCommand = 259; // characters, as the profile buffer held

// The first maxChars code points of UTF-8 text.
std::string cutCharacters(const std::string& text, size_t maxChars) {
    // A byte not of the form 10xxxxxx starts a character; when start number maxChars+1 is reached,
    // the text is cut before it. Example with "aéb" and maxChars 2: 'a' and C3 count as starts, A9
    // is a tail, and 'b' finds chars == 2, giving "aé".
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == maxChars)
            return text.substr(0, i);
    }
    return text;
}

// The result of load is ignored: a missing or unreadable file gives an empty table, and every
// lookup falls back to its default.
IniFile loadIni(const std::filesystem::path& path) {
    IniFile ini;
    ini.load(path.string());
    return ini;
}

} // namespace

void AsyncWriteFile::run() {
    // Names come from site scripts (volume names), so they must not reach outside the folder.
    std::string name = m_name;
    // Only '/' is replaced, and "." and ".." are refused, so the file lands directly in
    // m_saveFolder.
    for (char& c : name)
        if (c == '/') c = '_';
    if (name.empty() || name == "." || name == "..") return;
    // trunc overwrites an earlier file of the same name; a null m_bytes leaves an empty file.
    std::ofstream out(m_saveFolder / name, std::ios::binary | std::ios::trunc);
    if (out && m_bytes) out.write(m_bytes->data(), static_cast<std::streamsize>(m_bytes->size()));
}

DebugOptions::DebugOptions(const std::filesystem::path& folder)
    : m_folder(folder), m_iniPath(folder / "debug.ini") {
    std::error_code error;
    // Without debug.ini the object stays inert: no Save folder, no flags, no writer thread, and
    // startCommand and localScript return empty.
    if (!std::filesystem::is_regular_file(m_iniPath, error)) return;
    m_exists = true;
    std::filesystem::create_directory(saveFolder(), error);

    const IniFile ini = loadIni(m_iniPath);
    const struct {
        const char* key;
        Flag flag;
    } switches[] = {{"Package", kPackage},
                    {"SaveCloud", kSaveCloud},
                    {"SaveContext", kSaveContext},
                    {"FullDump", kFullDump}};
    // Any non-zero integer turns a switch on; a value with no digits reads as the default 0.
    for (const auto& s : switches)
        if (ini.intValue("Config", s.key, 0) != 0) m_flags |= s.flag;

    try {
        // Started last, so writerLoop sees the fields already set.
        m_writer = std::thread(&DebugOptions::writerLoop, this);
    } catch (const std::system_error&) {
        // Without the thread nothing is saved; the switches still hold.
    }
}

DebugOptions::~DebugOptions() {
    if (!m_writer.joinable()) return;
    {
        std::lock_guard guard(m_mutex);
        // A null task is the stop signal. Queued behind pending tasks, it lets them all run before
        // the thread ends.
        m_queue.push_back(nullptr);
    }
    m_wake.notify_one();
    m_writer.join();
}

std::filesystem::path DebugOptions::saveFolder() const {
    return m_folder / "Save";
}

std::string DebugOptions::startCommand() const {
    if (!m_exists) return {};
    // The file is read again on each call, so an edit applies without a restart.
    return cutCharacters(loadIni(m_iniPath).value("Config", "StartCommand"), kMaxStartCommand);
}

std::string DebugOptions::localScript(std::string_view siteKey) const {
    if (!m_exists) return {};
    std::string value = loadIni(m_iniPath).value("Scripts", siteKey);
    if (value.empty()) return {};
    std::filesystem::path path(value);
    // A relative script path resolves against the folder holding debug.ini, not the working
    // directory.
    if (path.is_relative()) path = m_folder / path;
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) ? path.string() : std::string();
}

bool DebugOptions::post(std::unique_ptr<DebugTask> task) {
    // With no writer thread, nothing would ever run the task, so it is refused.
    if (!task || !m_writer.joinable()) return false;
    {
        std::lock_guard guard(m_mutex);
        m_queue.push_back(std::move(task));
    }
    m_wake.notify_one();
    return true;
}

// The bytes are shared, so the caller may keep its copy while the write waits in the queue.
bool DebugOptions::saveFile(std::string name, std::shared_ptr<const std::string> bytes) {
    return post(std::make_unique<AsyncWriteFile>(saveFolder(), std::move(name), std::move(bytes)));
}

void DebugOptions::writerLoop() {
    for (;;) {
        std::unique_ptr<DebugTask> task;
        {
            std::unique_lock guard(m_mutex);
            // The predicate guards against spurious wakeups and against a notify sent before the
            // wait began.
            m_wake.wait(guard, [this] { return !m_queue.empty(); });
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // The null stop signal ends the loop. The task runs outside the lock, so post never blocks
        // behind a slow write.
        if (!task) return;
        task->run();
    }
}

} // namespace Yomiraku
