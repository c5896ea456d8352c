#pragma once

// The floors the workflows are measured against: the work each one has to do, done once, with
// the system's and other projects' code only (POSIX calls, OpenSSL's EVP digests, libdeflate,
// cpp-httplib, the zip program). Nothing here includes or links any of KIV's code, so
// a cost KIV adds can never hide in its own floor. Every function spreads its files over a
// thread per processor this process may use, and returns an empty text or what failed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kiv::bench::floors {

namespace fs = std::filesystem;

// The processors this process may run on (sched_getaffinity).
size_t usable_processors();

// What one read of a jar computes. `sha256` for every jar a plan or a record names, `lookups`
// (SHA-512 and the CurseForge fingerprint over the bytes without white space) for the jars sent
// to the link services, `scan` for the reading a scan must do (central directory, metadata
// entries, inner jars' metadata, each inflated and CRC-checked) and `classes` for the class
// entries the class-file check searches (400 a jar, only in a pack holding the mod the check is
// anchored on; the generated packs do not).
struct JarWork {
    bool sha256 = false;
    bool lookups = false;
    bool scan = false;
    size_t classes = 0;
};

struct JarDigests {
    std::string sha256; // lower-case hex, empty when not asked
    std::string sha512;
    uint32_t fingerprint = 0;
};

// Reads each jar once (streamed through the digests when one is asked, then the scan's parts
// from the page cache; else only the parts the scan needs) and does `work[i]` on jars[i] (one
// JarWork for all when `work` holds one), the largest jars first.
std::string read_jars(const std::vector<fs::path>& jars, const std::vector<JarWork>& work,
                      std::vector<JarDigests>* digests = nullptr);

// The CurseForge fingerprint: MurmurHash2 (seed 1) of the bytes with tab, line feed, carriage
// return and space left out, filtered in place (the buffer is changed).
uint32_t fingerprint_in_place(std::string& bytes);

// Copies each source to its destination through a temporary name in the destination's folder:
// read and write with plain calls, SHA-256 of the bytes while they pass when `hash`, fsync the
// file, rename it into place; then one fsync of each destination folder.
std::string copy_files(const std::vector<std::pair<fs::path, fs::path>>& copies, bool hash = false);

// The friend's side of a pack zip (stored or deflated jars): the archive's directory read with the
// bench's own reader, then each jar under mods/ read once from the archive, inflated with
// libdeflate and CRC-checked, its SHA-256 taken, written into `temporary_folder` (on the same file system as
// `mods`) with one fsync and renamed into `mods`; one fsync of `mods` at the end.
std::string extract_jars(const fs::path& zip, const fs::path& temporary_folder, const fs::path& mods);

// Writes a small file through a temporary name, fsync, rename, fsync of its folder.
std::string write_file_synced(const fs::path& path, const std::string& bytes);

// Runs a program with its arguments (no shell) and waits for it; fails on a non-zero status.
std::string run_program(const std::vector<std::string>& arguments, const fs::path& folder = {});

// fsync of one file or folder.
std::string sync_path(const fs::path& path);

// GET of http://127.0.0.1:port/path into a file (fsync), with cpp-httplib's client.
std::string download(int port, const std::string& path, const fs::path& file);

// The regular files at every depth below `folder` (links not followed), from the listings' own
// entry types (a stat only where the file system leaves the type out).
size_t count_regular_files(const fs::path& folder);

// Every regular file under `folder`, sorted.
std::vector<fs::path> files_under(const fs::path& folder);

} // namespace kiv::bench::floors
