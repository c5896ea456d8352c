#pragma once

// The reading a scan must do for one jar, with a zip reader of the bench's own (libdeflate for
// inflating and the CRC): its central directory, its metadata files, its inner jars under
// META-INF/jars/ with their metadata, and its first `max_classes` class entries (the class-file
// check searches 400 when the pack holds the mod it is anchored on), each inflated and checked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kiv::bench::floors {

// One worker's reusable buffers.
class ScanScratch {
public:
    ScanScratch();
    ~ScanScratch();
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

// From an open file (pread of the parts needed); false when the jar could not be read whole.
bool scan_file(int fd, uint64_t size, size_t max_classes, ScanScratch& scratch);

// The entries of an archive as its central directory lists them, each with where its data
// starts (after its local header); empty when the archive cannot be read.
struct ArchiveEntry {
    std::string name;
    uint16_t method = 0;
    uint64_t data_offset = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
};
std::vector<ArchiveEntry> list_archive(int fd, uint64_t size);

} // namespace kiv::bench::floors
