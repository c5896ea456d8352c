#pragma once

// The reading a scan must do for one jar, with a zip reader of the bench's own (libdeflate for
// inflating and the CRC): its central directory, its metadata files, its inner jars under
// META-INF/jars/ with their metadata, and its first 400 class entries, each inflated and checked.

#include <cstdint>
#include <memory>

namespace kiv::bench::floors {

// One worker's reusable buffers.
class ScanScratch {
public:
    ScanScratch();
    ~ScanScratch();
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

// From an open file (pread of the parts needed) or from the jar's bytes in memory; false when
// the jar could not be read whole.
bool scan_file(int fd, uint64_t size, ScanScratch& scratch);
bool scan_memory(const unsigned char* bytes, uint64_t size, ScanScratch& scratch);

} // namespace kiv::bench::floors
