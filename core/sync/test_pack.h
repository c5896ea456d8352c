#pragma once

// Helpers for the sync tests: small mod jars with Fabric metadata (a salt entry makes two builds of
// one mod differ in their digest), plain zips, update-pack manifests, and a TMPDIR pointed at a
// scratch folder so that the extraction and staging folders a test leaves can be counted. Used by
// tests only.

#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/archive/zip_reader.h"
#include "core/model/update_pack.h"
#include "core/modfile/test_jar.h"
#include "core/sync/download.h"
#include "core/test_support/test_support.h"

namespace kiv::sync::test_pack {

namespace fs = std::filesystem;

using test_support::ScratchFolder;

// Points TMPDIR at a folder, made first, for the lifetime of the object, restoring the earlier
// value after.
class TempDirOverride {
public:
    explicit TempDirOverride(const fs::path& folder) : m_variable("TMPDIR", made(folder)) {}

private:
    static std::optional<std::string> made(const fs::path& folder) {
        fs::create_directories(folder);
        return folder.string();
    }
    test_support::ScopedEnv m_variable;
};

inline std::string mod_jar_bytes(std::string_view id, std::string_view version = "1.0",
                                 std::string_view salt = "") {
    return modfile::test_jar::zip_bytes(
        {{"fabric.mod.json", modfile::test_jar::fabric_json(id, version)}, {"salt.txt", std::string(salt)}});
}

// Writes a jar and returns its SHA-256.
inline std::string write_mod_jar(const fs::path& path, std::string_view id, std::string_view version = "1.0",
                                 std::string_view salt = "") {
    const std::string bytes = mod_jar_bytes(id, version, salt);
    modfile::test_jar::write_file(path, bytes);
    return sha256_hex(bytes);
}

inline std::string write_file(const fs::path& path, std::string_view bytes) {
    modfile::test_jar::write_file(path, bytes);
    return sha256_hex(bytes);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A zip of the given entries (name, bytes), stored so that names are written exactly as given.
inline void write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<modfile::test_jar::Entry> zip_entries;
    for (const auto& [name, bytes] : entries)
        zip_entries.emplace_back(name, bytes, uint16_t{0});
    modfile::test_jar::write_file(path, modfile::test_jar::zip_bytes(zip_entries));
}

inline void write_manifest(const fs::path& pack_root, const std::vector<model::ModDeltaEntry>& changes,
                           std::string_view source_path = "/home/author/pack") {
    model::UpdatePackManifest manifest;
    manifest.generated_at = "unix:1700000000";
    manifest.source_path = std::string(source_path);
    manifest.baseline_path = "/home/author/pack/.kiv/release-baseline.json";
    manifest.changes = changes;
    modfile::test_jar::write_file(pack_root / "kiv-update.json",
                                  model::write_update_pack_manifest_json(manifest));
}

inline model::ModDeltaEntry change(model::ChangeKind kind, std::string file_name,
                                   std::optional<std::string> sha256 = std::nullopt) {
    model::ModDeltaEntry entry;
    entry.kind = kind;
    entry.file_name = std::move(file_name);
    entry.mod_id = "some-mod";
    entry.sha256 = std::move(sha256);
    return entry;
}

// Counts the folders made directly inside an existing folder while it lives, also
// those removed again before they are counted: how a test sees how often a pack was extracted
// (each extraction has a work folder of its own under its prefix folder).
class FolderCreations {
public:
    explicit FolderCreations(const fs::path& folder) : m_inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (m_inotify >= 0)
            m_watch = ::inotify_add_watch(m_inotify, folder.c_str(), IN_CREATE | IN_ONLYDIR);
    }
    FolderCreations(const FolderCreations&) = delete;
    FolderCreations& operator=(const FolderCreations&) = delete;
    ~FolderCreations() {
        if (m_inotify >= 0)
            ::close(m_inotify);
    }
    bool watching() const { return m_watch >= 0; }

    // The folders made since the last call (or since the start).
    size_t take() {
        alignas(inotify_event) char buffer[64 * 1024];
        size_t made = 0;
        for (;;) {
            const ssize_t count = ::read(m_inotify, buffer, sizeof buffer);
            if (count <= 0)
                return made;
            for (ssize_t offset = 0; offset < count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if ((event->mask & IN_ISDIR) != 0)
                    ++made;
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_inotify = -1;
    int m_watch = -1;
};

// What this process has read and written so far through the system's read and write calls (the
// copies the system makes for it, copy_file_range, included), as /proc/self/io counts it; none
// where the system does not tell.
struct ProcessIo {
    uint64_t read = 0;
    uint64_t written = 0;
};
inline std::optional<ProcessIo> process_io() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    ProcessIo io;
    bool seen = false;
    while (in >> key >> value) {
        if (key == "rchar:")
            io.read = value, seen = true;
        else if (key == "wchar:")
            io.written = value;
    }
    if (!seen)
        return std::nullopt;
    return io;
}

// The names of a zip's entries, sorted.
inline std::vector<std::string> zip_entry_names(const fs::path& zip) {
    auto archive = archive::ZipArchive::open_file(zip);
    EXPECT_TRUE(archive.has_value()) << archive.error().display();
    std::vector<std::string> names;
    if (archive)
        for (const auto& entry : archive->entries())
            names.emplace_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}

// The entries directly inside a folder, by file name (none when the folder does not exist).
inline std::vector<std::string> entry_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code code;
    for (const auto& entry : fs::directory_iterator(folder, code))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace kiv::sync::test_pack
