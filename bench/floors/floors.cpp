/*
 * Does the plain file work that larger jobs are measured against: reading and hashing jars,
 * copying, unpacking, downloading, counting files and starting programs. The batch jobs hand their
 * items to `each`, which spreads them over threads and gives every call a worker number; buffers
 * and decompressors are kept in vectors indexed by that number, so they need no lock. Files that
 * are written under a temporary name are synced, renamed and followed by a sync of the folder, in
 * that order. Most functions report through a text that is empty on success.
 */
#include "bench/floors/floors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libdeflate.h>
#include <openssl/evp.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "bench/floors/scan_reading.h"

extern char** environ;

namespace kiv::bench::floors {

namespace {

// Each byte becomes two lowercase digits, the high half first: 0xaf gives "af", and a 32-byte
// digest gives 64 characters.
std::string hex(const unsigned char* bytes, unsigned length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(length * 2, '0');
    for (unsigned index = 0; index < length; ++index) {
        text[2 * index] = digits[bytes[index] >> 4];
        text[2 * index + 1] = digits[bytes[index] & 15];
    }
    return text;
}

std::string digest(const EVP_MD* md, const void* data, size_t size) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data, size, out, &length, md, nullptr);
    return hex(out, length);
}

// Fetched once and kept for the life of the process, so the provider lookup is not repeated for
// each file. Initialising a static local is thread-safe, so workers may race to be first.
const EVP_MD* sha256_md() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return md;
}

const EVP_MD* sha512_md() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
    return md;
}

// Runs `work(index, worker)` for every index on a thread per usable processor (workers numbered
// from 0, fewer than workers_for(count)), the largest items first (`sizes`, when given) so that no
// thread is left with a large file at the end; the first failure wins.
size_t workers_for(size_t count) { return std::min(usable_processors(), std::max<size_t>(count, 1)); }

std::string each(size_t count, const std::function<std::string(size_t, size_t)>& work,
                 const std::vector<uint64_t>& sizes = {}) {
    std::vector<size_t> order(count);
    for (size_t index = 0; index < count; ++index)
        order[index] = index;
    // Sizes are used only when there is one for each item; otherwise the items go in index order.
    // Sizes of 5, 90 and 40 give the order 1, 2, 0.
    if (sizes.size() == count)
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::string failure;
    std::vector<std::thread> threads;
    const size_t workers = workers_for(count);
    for (size_t worker = 0; worker < workers; ++worker)
        threads.emplace_back([&, worker] {
            // fetch_add hands each position to exactly one thread. A failure does not stop the
            // loop: the remaining items are still worked on.
            for (size_t at; (at = next.fetch_add(1)) < count;) {
                std::string failed = work(order[at], worker);
                if (!failed.empty()) {
                    std::lock_guard lock(mutex);
                    // The text kept is the first to arrive in time, which need not belong to the
                    // lowest index.
                    if (failure.empty())
                        failure = std::move(failed);
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    return failure;
}

std::string failed(const std::string& what, const fs::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// write may accept only part of the data, so this repeats from where the last call stopped.
bool write_whole(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put <= 0)
            return false;
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// One fsync per distinct folder.
std::string sync_folders(const std::set<fs::path>& folders) {
    // Stops at the first folder that fails, leaving the later ones unsynced.
    for (const auto& folder : folders)
        if (auto failure = sync_path(folder); !failure.empty())
            return failure;
    return "";
}

} // namespace

// Counts the affinity mask of the process instead of the machine's processors, and falls back to
// one when the mask cannot be read.
size_t usable_processors() {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 1;
    return static_cast<size_t>(std::max(1, CPU_COUNT(&allowed)));
}

// Drops tabs, line feeds, carriage returns and spaces, then hashes what is left with the steps of
// 32-bit MurmurHash2, seed 1. The filtering overwrites the caller's buffer: "a b" is hashed as
// "ab", while the string keeps its old length with stale bytes at its end.
uint32_t fingerprint_in_place(std::string& bytes) {
    size_t kept = 0;
    // The write position never passes the read position, so compacting in place loses no byte that
    // is still to be read.
    for (const char c : bytes)
        if (c != 9 && c != 10 && c != 13 && c != 32)
            bytes[kept++] = c;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t length = kept;
    constexpr uint32_t m = 0x5bd1e995;
    uint32_t h = 1 ^ static_cast<uint32_t>(length);
    for (; length >= 4; data += 4, length -= 4) {
        // Building the word byte by byte fixes little-endian order on every machine: 01 02 03 04
        // becomes 0x04030201. The bytes are read as unsigned so that values above 127 are not
        // sign-extended.
        uint32_t k =
            uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
        k *= m;
        k ^= k >> 24;
        k *= m;
        h = h * m ^ k;
    }
    // Mixes in the one to three bytes left after the blocks of four. Seven bytes make one block
    // and enter at case 3, then fall through to case 1, which holds the only multiplication. With
    // nothing left over, h is unchanged.
    switch (length) {
    case 3: h ^= uint32_t(data[2]) << 16; [[fallthrough]];
    case 2: h ^= uint32_t(data[1]) << 8; [[fallthrough]];
    case 1: h ^= uint32_t(data[0]); h *= m;
    }
    h ^= h >> 13;
    h *= m;
    return h ^ (h >> 15);
}

// A file that cannot be examined counts as 0, which keeps the list as long as the input and merely
// puts that file last. The error itself comes up when the file is opened.
std::vector<uint64_t> file_sizes(const std::vector<fs::path>& files) {
    std::vector<uint64_t> sizes;
    for (const auto& file : files) {
        struct stat status {};
        sizes.push_back(::stat(file.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0);
    }
    return sizes;
}

// When digests are asked for, slot i belongs to jar i. The vector gets its full size before the
// threads start, and each thread writes only the slots of its own jars, so no lock is needed.
std::string read_jars(const std::vector<fs::path>& jars, const std::vector<JarWork>& work,
                      std::vector<JarDigests>* digests) {
    if (digests != nullptr)
        digests->assign(jars.size(), {});
    std::vector<ScanScratch> scratches(workers_for(jars.size()));
    // Each worker streams a jar through one chunk buffer it keeps, so no jar costs a mapping of its
    // size; only the fingerprint, whose first step needs the length of the filtered bytes, keeps
    // those (in a buffer the worker keeps too, grown to the largest it needed). A worker makes its
    // chunk at its first digest: a reading that takes none (a scan's) needs no megabyte per
    // processor filled before the first jar is opened.
    std::vector<std::string> chunks(scratches.size());
    std::vector<std::string> filtered(scratches.size());
    return each(
        jars.size(),
        [&](size_t index, size_t worker) -> std::string {
            // A single work item applies to all the jars; otherwise there must be one for each
            // jar, at the same index.
            const JarWork& asked = work.size() == 1 ? work[0] : work[index];
            const int fd = ::open(jars[index].c_str(), O_RDONLY | O_CLOEXEC);
            struct stat status {};
            if (fd < 0 || ::fstat(fd, &status) != 0)
                return failed("open", jars[index]);
            const auto size = static_cast<uint64_t>(status.st_size);
            std::string problem;
            JarDigests values;
            // Both digests are fed from the same pass over the file, so asking for both does not
            // read it twice. The lookups part stands for SHA-512 and the fingerprint together.
            if (asked.sha256 || asked.lookups) {
                EVP_MD_CTX* sha256 = asked.sha256 ? EVP_MD_CTX_new() : nullptr;
                EVP_MD_CTX* sha512 = asked.lookups ? EVP_MD_CTX_new() : nullptr;
                if (sha256 != nullptr)
                    EVP_DigestInit_ex(sha256, sha256_md(), nullptr);
                if (sha512 != nullptr)
                    EVP_DigestInit_ex(sha512, sha512_md(), nullptr);
                std::string& chunk = chunks[worker];
                if (chunk.empty())
                    chunk.resize(1 << 20);
                std::string& kept = filtered[worker];
                // Clearing keeps the capacity, so a worker allocates again only for a jar larger
                // than those it has already held.
                kept.clear();
                if (sha512 != nullptr)
                    kept.reserve(size);
                // A read error leaves the loop without returning, so the contexts below are still
                // finished and freed; the recorded problem then keeps the scan from running.
                for (;;) {
                    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
                    if (got < 0)
                        problem = failed("read", jars[index]);
                    if (got <= 0)
                        break;
                    const auto length = static_cast<size_t>(got);
                    if (sha256 != nullptr)
                        EVP_DigestUpdate(sha256, chunk.data(), length);
                    if (sha512 != nullptr) {
                        EVP_DigestUpdate(sha512, chunk.data(), length);
                        kept.append(chunk.data(), length);
                    }
                }
                unsigned char value[EVP_MAX_MD_SIZE];
                unsigned length = 0;
                if (sha256 != nullptr) {
                    EVP_DigestFinal_ex(sha256, value, &length);
                    values.sha256 = hex(value, length);
                    EVP_MD_CTX_free(sha256);
                }
                if (sha512 != nullptr) {
                    EVP_DigestFinal_ex(sha512, value, &length);
                    values.sha512 = hex(value, length);
                    EVP_MD_CTX_free(sha512);
                    values.fingerprint = fingerprint_in_place(kept);
                }
            }
            // The scan's parts, read again from the page cache the stream has just filled.
            if (problem.empty() && asked.scan && !scan_file(fd, size, asked.classes, scratches[worker]))
                problem = "unreadable jar " + jars[index].string();
            ::close(fd);
            // Stored even after a failed read, so the values count only when the returned text is
            // empty.
            if (digests != nullptr)
                (*digests)[index] = std::move(values);
            return problem;
        },
        file_sizes(jars));
}

// Each file is read in chunks of 1 MiB, written to a .part file beside its destination, synced and
// renamed. The folders are synced at the end, and only if no copy failed.
std::string copy_files(const std::vector<std::pair<fs::path, fs::path>>& copies, bool hash) {
    std::vector<fs::path> sources;
    for (const auto& copy : copies)
        sources.push_back(copy.first);
    auto failure = each(
        copies.size(),
        [&](size_t index, size_t) -> std::string {
            const auto& [source, destination] = copies[index];
            const fs::path temporary = destination.string() + ".part";
            const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0)
                return failed("open", source);
            // With O_EXCL an existing .part file makes the copy fail instead of being overwritten,
            // and O_NOFOLLOW refuses a symbolic link at that name.
            const int out =
                ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (out < 0) {
                ::close(in);
                return failed("create", temporary);
            }
            EVP_MD_CTX* context = hash ? EVP_MD_CTX_new() : nullptr;
            if (context != nullptr)
                EVP_DigestInit_ex(context, sha256_md(), nullptr);
            std::string buffer(1 << 20, '\0');
            bool done = true;
            for (;;) {
                const ssize_t got = ::read(in, buffer.data(), buffer.size());
                if (got < 0)
                    done = false;
                if (got <= 0)
                    break;
                if (context != nullptr)
                    EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(got));
                if (!write_whole(out, buffer.data(), static_cast<size_t>(got))) {
                    done = false;
                    break;
                }
            }
            // The digest's value is not kept: hashing adds only its cost to the copy.
            if (context != nullptr) {
                unsigned char value[EVP_MAX_MD_SIZE];
                unsigned length = 0;
                EVP_DigestFinal_ex(context, value, &length);
                EVP_MD_CTX_free(context);
            }
            // The data must reach the disk before the rename, or a crash could leave the final
            // name on an incomplete file.
            done = done && ::fsync(out) == 0;
            ::close(in);
            ::close(out);
            if (!done || ::rename(temporary.c_str(), destination.c_str()) != 0)
                return failed("copy to", destination);
            return "";
        },
        file_sizes(sources));
    if (!failure.empty())
        return failure;
    // A set, so a hundred copies into one folder cost a single folder sync.
    std::set<fs::path> folders;
    for (const auto& copy : copies)
        folders.insert(copy.second.parent_path());
    return sync_folders(folders);
}

// Unpacks the jars under mods/ in the archive: each is read whole, inflated if needed, checked,
// written into the temporary folder and renamed into `mods`.
std::string extract_jars(const fs::path& zip, const fs::path& temporary_folder, const fs::path& mods) {
    const int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0)
        return failed("open", zip);
    const auto entries = list_archive(fd, static_cast<uint64_t>(status.st_size));
    // These pointers refer to elements of `entries`, which must therefore stay alive and unchanged
    // until the threads are done.
    std::vector<const ArchiveEntry*> jars;
    for (const auto& entry : entries) {
        if (!entry.name.starts_with("mods/") || !entry.name.ends_with(".jar"))
            continue;
        // Checked while the list is being made, so an archive with such a jar is refused before
        // anything is written.
        if (entry.method != 0 && entry.method != 8) {
            ::close(fd);
            return "an entry neither stored nor deflated in " + zip.string();
        }
        jars.push_back(&entry);
    }
    fs::create_directories(temporary_folder);
    // A decompressor cannot be used by two threads at once, so each worker has its own, made at
    // its first deflated jar. The slot stays null for a worker that meets none.
    std::vector<libdeflate_decompressor*> inflaters(workers_for(jars.size()), nullptr);
    // Buffers a worker keeps from jar to jar (see read_jars).
    std::vector<std::string> stored_buffers(inflaters.size()), inflated_buffers(inflaters.size());
    // Sizes after inflating, so the jars with the most bytes to check and write are started first.
    std::vector<uint64_t> sizes;
    for (const auto* jar : jars)
        sizes.push_back(jar->size);
    auto failure = each(
        jars.size(),
        [&](size_t index, size_t worker) -> std::string {
            const ArchiveEntry& entry = *jars[index];
            // Only the last part of the name is kept: mods/sub/a.jar is written as a.jar directly
            // in the target folder.
            const std::string name = fs::path(entry.name).filename().string();
            const fs::path temporary = temporary_folder / name;
            std::string& stored = stored_buffers[worker];
            stored.resize(entry.compressed);
            // pread takes its own offset and leaves the descriptor's position alone, which lets
            // the workers share one open file. Fewer bytes than asked for, as in a cut-off
            // archive, counts as a failure.
            if (::pread(fd, stored.data(), stored.size(), static_cast<off_t>(entry.data_offset)) !=
                static_cast<ssize_t>(stored.size()))
                return failed("read", zip);
            // For a stored entry this is the buffer just read, so nothing is copied; only a
            // deflated one needs the second buffer.
            std::string& bytes = entry.method == 0 ? stored : inflated_buffers[worker];
            if (entry.method != 0) {
                libdeflate_decompressor*& inflater = inflaters[worker];
                if (inflater == nullptr)
                    inflater = libdeflate_alloc_decompressor();
                bytes.resize(entry.size);
                size_t produced = 0;
                // Given a place to report the produced length, libdeflate also accepts output
                // shorter than the buffer, so the length is compared with the entry's size
                // separately.
                if (libdeflate_deflate_decompress(inflater, stored.data(), stored.size(), bytes.data(),
                                                  bytes.size(), &produced) != LIBDEFLATE_SUCCESS ||
                    produced != entry.size)
                    return "bad data in " + zip.string();
            }
            // The checksum in a zip covers the uncompressed bytes, so it can be compared only
            // after inflating.
            if (libdeflate_crc32(0, bytes.data(), bytes.size()) != entry.crc)
                return "bad CRC in " + zip.string();
            (void)digest(sha256_md(), bytes.data(), bytes.size());
            const int out =
                ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (out < 0)
                return failed("create", temporary);
            const bool done = write_whole(out, bytes.data(), bytes.size()) && ::fsync(out) == 0;
            ::close(out);
            // rename cannot cross file systems, so the temporary folder has to be on the same one
            // as `mods`.
            if (!done || ::rename(temporary.c_str(), (mods / name).c_str()) != 0)
                return failed("write", mods / name);
            return "";
        },
        sizes);
    ::close(fd);
    // Reached after success and failure alike, and after the workers have been joined, so no
    // decompressor is still in use.
    for (auto* inflater : inflaters)
        if (inflater != nullptr)
            libdeflate_free_decompressor(inflater);
    if (!failure.empty())
        return failure;
    return sync_path(mods);
}

// Replaces the file in one step: a reader sees the old content or the new, not a part of either.
// `path` needs a folder part, because the last step opens its parent and an empty path cannot be
// opened.
std::string write_file_synced(const fs::path& path, const std::string& bytes) {
    const fs::path temporary = path.string() + ".part";
    // O_TRUNC reuses a leftover .part file, where copy_files would fail on it.
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0)
        return failed("create", temporary);
    const bool done = write_whole(out, bytes.data(), bytes.size()) && ::fsync(out) == 0;
    ::close(out);
    if (!done || ::rename(temporary.c_str(), path.c_str()) != 0)
        return failed("write", path);
    return sync_path(path.parent_path());
}

// Works for folders as well as files, since a read-only descriptor is enough for fsync. Syncing a
// folder is what makes a rename inside it last through a crash.
std::string sync_path(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failed("open", path);
    const bool done = ::fsync(fd) == 0;
    ::close(fd);
    return done ? "" : failed("fsync", path);
}

// Runs a program found through PATH and waits for it; `arguments` must hold at least the program's
// name. The pointers in argv borrow the caller's strings, which outlive the call.
std::string run_program(const std::vector<std::string>& arguments, const fs::path& folder) {
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The folder is changed in the child only, so other threads here keep their working directory.
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t child = 0;
    // posix_spawnp returns the error number instead of setting errno, which is why the text below
    // is made from `started`.
    const int started = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return "could not start " + arguments[0] + ": " + std::strerror(started);
    int status = 0;
    // The number in the message is the raw wait status, not the exit code: a program that exits
    // with 1 shows as 256.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return arguments[0] + " failed (" + std::to_string(status) + ")";
    return "";
}

// Fetches a path from a server on this machine into a new file; one that already exists makes it
// fail.
std::string download(int port, const std::string& path, const fs::path& file) {
    httplib::Client client("127.0.0.1", port);
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0)
        return failed("create", file);
    bool written = true;
    // The body goes to disk piece by piece as it arrives, so it is never held whole in memory.
    // Returning false after a failed write makes the client give up the transfer.
    auto reply = client.Get(path, [&](const char* data, size_t size) {
        written = written && write_whole(out, data, size);
        return written;
    });
    const bool done = reply && reply->status == 200 && written && ::fsync(out) == 0;
    ::close(out);
    return done ? "" : "download of " + path + " failed";
}

// Walks the tree with a list of pending folders instead of recursion, so depth costs no stack. A
// folder that cannot be opened counts as empty, and symbolic links are neither followed nor
// counted.
size_t count_regular_files(const fs::path& folder) {
    size_t count = 0;
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        const fs::path current = std::move(pending.back());
        pending.pop_back();
        DIR* listing = ::opendir(current.c_str());
        if (listing == nullptr)
            continue;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            unsigned char type = entry->d_type;
            // Some file systems do not give the type in the listing, so it is looked up here,
            // without following links, to match what d_type would have said.
            if (type == DT_UNKNOWN) {
                struct stat status {};
                if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR)
                pending.push_back(current / entry->d_name);
            else if (type == DT_REG)
                ++count;
        }
        ::closedir(listing);
    }
    return count;
}

// Unlike count_regular_files, this throws when the folder cannot be opened, and it includes
// symbolic links that lead to regular files. The sort makes the order the same on every run.
std::vector<fs::path> files_under(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace kiv::bench::floors
