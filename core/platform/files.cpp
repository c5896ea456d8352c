#include "core/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/text.h"
#include "core/base/unique_number.h"

namespace kiv::platform {

namespace {

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The system's calls end a path at its first NUL byte, so such a path would silently name another
// file; it names nothing instead.
bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

} // namespace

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
    return ::stat(path.c_str(), &info) == 0;
}

Result<std::string> read_file(const fs::path& path) {
    if (has_nul(path))
        return CoreError::from_errno(EINVAL);
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return CoreError::from_errno(errno);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0)
        return CoreError::from_errno(errno);
    if (S_ISDIR(info.st_mode))
        return CoreError::from_errno(EISDIR);
    std::string content;
    if (info.st_size > 0)
        content.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(file.fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return CoreError::from_errno(errno);
        }
        if (count == 0)
            break;
        content.append(buffer, static_cast<size_t>(count));
    }
    return content;
}

Result<std::string> read_text_file(const fs::path& path) {
    auto content = TRY(read_file(path));
    if (!is_valid_utf8(content))
        return CoreError::io("stream did not contain valid UTF-8");
    return content;
}

Result<void> write_file_replacing(const fs::path& path, std::string_view content) {
    if (has_nul(path))
        return CoreError::from_errno(EINVAL);
    fs::path temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(next_unique_number());
    {
        FileDescriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (file.fd < 0)
            return CoreError::from_errno(errno);
        size_t written = 0;
        while (written < content.size()) {
            const ssize_t count = ::write(file.fd, content.data() + written, content.size() - written);
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                const int code = errno;
                ::unlink(temporary.c_str());
                return CoreError::from_errno(code);
            }
            written += static_cast<size_t>(count);
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return CoreError::from_errno(code);
    }
    return {};
}

Result<void> create_directories(const fs::path& path) {
    if (has_nul(path))
        return CoreError::from_errno(EINVAL);
    std::error_code code;
    fs::create_directories(path, code);
    if (code)
        return io_error(code);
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
    if (code)
        return io_error(code);
    return entries;
}

std::string path_to_text(const fs::path& path) { return lossy_utf8(path.native()); }

std::string file_name_text(const fs::path& path) { return lossy_utf8(path.filename().native()); }

} // namespace kiv::platform
