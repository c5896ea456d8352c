/*
 * Opens, reads, lists and replaces files, and reports failures as CoreError values, mostly built
 * from errno. The whole-file readers build on each other: read_text_file calls read_file, which
 * opens through ReadOnlyFile and repeats its read until the end. Replacing works through an open
 * descriptor of the parent folder. The three yes-or-no queries answer false for a failed look-up
 * too, so false does not prove that nothing is there.
 */
#include "core/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/base/text.h"
#include "core/platform/folder_opener.h"
#include "core/platform/output_folder.h"

namespace kiv::platform {

namespace {

// The system's calls end a path at its first NUL byte, so such a path would silently name another
// file; it names nothing instead.
bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

} // namespace

// Values of these two categories are errno numbers here; a value of another category would be
// taken for an unrelated errno, so its message is kept instead.
CoreError io_error(const std::error_code& code) {
    if (code.category() == std::system_category() || code.category() == std::generic_category())
        return CoreError::from_errno(code.value());
    return CoreError::io(code.message());
}

bool is_file(const fs::path& path) {
    if (has_nul(path))
        return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_dir(const fs::path& path) {
    if (has_nul(path))
        return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists(const fs::path& path) {
    if (has_nul(path))
        return false;
    struct stat info {};
    // stat follows links, so a link whose target is gone counts as not existing.
    return ::stat(path.c_str(), &info) == 0;
}

Result<ReadOnlyFile> ReadOnlyFile::open(const fs::path& path) {
    if (has_nul(path))
        return CoreError::from_errno(EINVAL);
    return open_at(AT_FDCWD, path.native());
}

Result<ReadOnlyFile> ReadOnlyFile::open_at(int folder, const std::string& name) {
    if (name.find('\0') != std::string::npos)
        return CoreError::from_errno(EINVAL);
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; it changes nothing for
    // a regular file, and is cleared again below so reads behave as usual.
    OwnedFd file{::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (!file.is_open())
        return CoreError::from_errno(errno);
    struct stat info {};
    // The type is checked on the open descriptor, not on the name, so the file examined is the
    // file read even if the name is replaced meanwhile.
    if (::fstat(file.get(), &info) != 0)
        return CoreError::from_errno(errno);
    if (S_ISDIR(info.st_mode))
        return CoreError::from_errno(EISDIR);
    if (!S_ISREG(info.st_mode))
        return CoreError::io("not a regular file");
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return CoreError::from_errno(errno);
    return ReadOnlyFile(std::move(file), static_cast<uint64_t>(info.st_size));
}

// One read, repeated only when a signal interrupts it: the result may be less than asked, and 0
// for a non-zero count means the end of the file.
Result<size_t> read_some(int descriptor, void* out, size_t count) {
    for (;;) {
        const ssize_t got = ::read(descriptor, out, count);
        if (got >= 0)
            return static_cast<size_t>(got);
        if (errno != EINTR)
            return CoreError::from_errno(errno);
    }
}

// pread leaves the descriptor's position alone, so these calls do not disturb a sequential
// read_some.
Result<size_t> read_some_at(int descriptor, void* out, size_t count, uint64_t offset) {
    for (;;) {
        const ssize_t got = ::pread(descriptor, out, count, static_cast<off_t>(offset));
        if (got >= 0)
            return static_cast<size_t>(got);
        if (errno != EINTR)
            return CoreError::from_errno(errno);
    }
}

// Loops because a read may return less than asked: for 10 bytes at offset 100, a first read of 6
// leaves 4 to fetch at 106. If the file ends before that, the call fails with short_text and out
// holds only the part read so far.
Result<void> read_exactly_at(int descriptor, void* out, size_t count, uint64_t offset,
                             std::string_view short_text) {
    auto* cursor = static_cast<char*>(out);
    while (count > 0) {
        const size_t got = TRY(read_some_at(descriptor, cursor, count, offset));
        if (got == 0)
            return CoreError::io(std::string(short_text));
        cursor += got;
        offset += got;
        count -= got;
    }
    return {};
}

Result<size_t> ReadOnlyFile::read(void* out, size_t count) { return read_some(m_file.get(), out, count); }

int ReadOnlyFile::release() { return m_file.release(); }

namespace {

CoreError too_large(uint64_t max_bytes) {
    return CoreError::io("file is larger than the limit of " + std::to_string(max_bytes) + " bytes");
}

} // namespace

Result<std::string> read_file(const fs::path& path, uint64_t max_bytes) {
    auto file = TRY(ReadOnlyFile::open(path));
    // Checked before the reserve, so a file already over the limit costs no allocation of its
    // size.
    if (file.size() > max_bytes)
        return too_large(max_bytes);
    std::string content;
    content.reserve(static_cast<size_t>(file.size()));
    char buffer[65536];
    for (;;) {
        const size_t count = TRY(file.read(buffer, sizeof buffer));
        if (count == 0)
            break;
        // The file may grow after its size was taken, so the limit is checked again for each
        // piece. Content never exceeds max_bytes, so the subtraction cannot wrap: with a limit of
        // 10 and 8 bytes held, a piece of 2 fits and one of 3 is refused.
        if (count > max_bytes - content.size())
            return too_large(max_bytes);
        content.append(buffer, count);
    }
    return content;
}

Result<std::string> read_text_file(const fs::path& path, uint64_t max_bytes) {
    auto content = TRY(read_file(path, max_bytes));
    if (!is_valid_utf8(content))
        return CoreError::io("stream did not contain valid UTF-8");
    return content;
}

Result<void> write_file_replacing(const fs::path& path, std::string_view content) {
    if (has_nul(path))
        return CoreError::from_errno(EINVAL);
    const OwnedFd folder = TRY(open_directory(path.parent_path()));
    TRY(replace_file_at(folder.get(), path.filename().native(), content));
    return {};
}

Result<std::vector<fs::path>> list_directory(const fs::path& path) {
    if (has_nul(path))
        return CoreError::from_errno(EINVAL);
    std::error_code code;
    fs::directory_iterator iterator(path, code);
    if (code)
        return io_error(code);
    std::vector<fs::path> entries;
    for (const fs::directory_iterator end; iterator != end; iterator.increment(code)) {
        if (code)
            return io_error(code);
        entries.push_back(iterator->path());
    }
    // A failed increment turns the iterator into the end one and so ends the loop; without this
    // check a partly read folder would pass for a complete list.
    if (code)
        return io_error(code);
    return entries;
}

// Drops empty and "." last components one at a time: "mods/./" becomes "mods/.", then "mods". A
// ".." is kept, and a lone "." ends as an empty path.
fs::path without_trailing_dots(fs::path folder) {
    while (!folder.empty()) {
        const fs::path last = folder.filename();
        if (!last.empty() && last != ".")
            break;
        fs::path parent = folder.parent_path();
        // The parent of "/" is "/" itself, so the loop would never end without this comparison.
        if (parent == folder)
            break; // a root
        folder = std::move(parent);
    }
    return folder;
}

std::string path_to_text(const fs::path& path) { return lossy_utf8(path.native()); }

std::string file_name_text(const fs::path& path) { return lossy_utf8(path.filename().native()); }

} // namespace kiv::platform
