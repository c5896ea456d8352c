#pragma once

// Where an archive's bytes come from: a file read with positioned reads (safe from several
// threads at once) or a buffer in memory (a nested jar). Readers share one source.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/base/result.h"

namespace kiv::archive::internal {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    uint64_t size() const { return m_size; }
    // Reads exactly `count` bytes at `offset`; a short read is an error (the file shrank).
    virtual Result<void> read_at(uint64_t offset, void* out, size_t count) const = 0;
    // The bytes themselves when they are in memory, so readers can skip copying; else null.
    virtual const unsigned char* memory() const { return nullptr; }

protected:
    uint64_t m_size = 0;
};

Result<std::shared_ptr<const ByteSource>> open_file_source(const std::filesystem::path& path);
std::shared_ptr<const ByteSource> make_memory_source(std::string bytes);
// Over `size` bytes it owns, such as an inner jar read whole into a buffer that nothing filled
// before the read.
std::shared_ptr<const ByteSource> make_memory_source(std::unique_ptr<unsigned char[]> bytes, uint64_t size);

} // namespace kiv::archive::internal
