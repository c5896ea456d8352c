#include "core/archive/internal/byte_source.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/platform/files.h"
#include "core/platform/owned_fd.h"

namespace kiv::archive::internal {

namespace {

class FileSource final : public ByteSource {
public:
    FileSource(int fd, uint64_t size) : m_fd(fd) { m_size = size; }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    Result<void> read_at(uint64_t offset, void* out, size_t count) const override {
        return platform::read_exactly_at(m_fd.get(), out, count, offset,
                                         "unexpected end of file while reading the archive");
    }

private:
    platform::OwnedFd m_fd;
};

const unsigned char* data_of(const std::string& bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}
const unsigned char* data_of(const std::unique_ptr<unsigned char[]>& bytes) { return bytes.get(); }

// `Bytes` holds the memory: a string, or a buffer of its own.
template <typename Bytes> class MemorySource final : public ByteSource {
public:
    MemorySource(Bytes bytes, uint64_t size) : m_bytes(std::move(bytes)) { m_size = size; }

    Result<void> read_at(uint64_t offset, void* out, size_t count) const override {
        if (offset > m_size || count > m_size - offset)
            return CoreError::io("unexpected end of data while reading the archive");
        // An empty read may come with no buffer at all, which memcpy must not be handed.
        if (count > 0)
            std::memcpy(out, data_of(m_bytes) + offset, count);
        return {};
    }
    const unsigned char* memory() const override { return data_of(m_bytes); }

private:
    Bytes m_bytes;
};

} // namespace

Result<std::shared_ptr<const ByteSource>> open_file_source(const std::filesystem::path& path) {
    // Only a regular file is opened, so a FIFO or a device named like a jar cannot stall the reader.
    auto file = TRY(platform::ReadOnlyFile::open(path));
    const uint64_t size = file.size();
    return std::shared_ptr<const ByteSource>(std::make_shared<FileSource>(file.release(), size));
}

std::shared_ptr<const ByteSource> make_memory_source(std::string bytes) {
    const uint64_t size = bytes.size();
    return std::make_shared<MemorySource<std::string>>(std::move(bytes), size);
}

std::shared_ptr<const ByteSource> make_memory_source(std::unique_ptr<unsigned char[]> bytes, uint64_t size) {
    return std::make_shared<MemorySource<std::unique_ptr<unsigned char[]>>>(std::move(bytes), size);
}

} // namespace kiv::archive::internal
