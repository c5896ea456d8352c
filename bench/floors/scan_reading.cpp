// The reading a scan must do, without our zip reader: a small reader of its own that does the
// reading work a scan must do and nothing more. For each jar, on every core: its central
// directory, its metadata files (fabric.mod.json, quilt.mod.json, META-INF/mods.toml), its inner
// jars under META-INF/jars/ with their fabric.mod.json and quilt.mod.json, and (when asked) its
// first class entries, each CRC-checked and inflated with libdeflate. It parses nothing and checks nothing
// the generated pack does not need (no zip64, no comment search past 64 KiB), so it is a floor, not a reader
// to ship.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/floors/scan_reading.h"

namespace kiv::bench::floors {
namespace {

uint16_t u16(const unsigned char* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }
uint32_t u32(const unsigned char* bytes) { return u16(bytes) | static_cast<uint32_t>(u16(bytes + 2)) << 16; }

// The bytes of an archive: a file read with pread, or a buffer (an inner jar).
struct Source {
    int fd = -1;
    const unsigned char* memory = nullptr;
    uint64_t size = 0;

    bool read(uint64_t offset, size_t count, unsigned char* out) const {
        if (offset > size || count > size - offset)
            return false;
        if (memory != nullptr) {
            std::memcpy(out, memory + offset, count);
            return true;
        }
        return ::pread(fd, out, count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
    }
};

struct Entry {
    std::string_view name;
    uint16_t method;
    uint32_t crc;
    uint32_t compressed;
    uint32_t size;
    uint32_t offset;
};

struct Totals {
    size_t entries = 0;
    size_t inflated = 0;
    uint64_t bytes = 0;
    size_t failures = 0;
};

// Where one archive's central directory is read to: its last bytes, the directory and its
// entries (which point into the directory).
struct Directory {
    std::vector<unsigned char> tail;
    std::vector<unsigned char> bytes;
    std::vector<Entry> entries;
};

// One worker's reusable buffers: a worker reads jar after jar into the same memory, as any
// reader that reads many files would, instead of asking the system for fresh pages for each.
struct Scratch {
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    std::vector<unsigned char> input;
    std::vector<unsigned char> output;
    std::vector<unsigned char> inner_jar;
    Directory outer, inner;
    ~Scratch() { libdeflate_free_decompressor(inflater); }
};

// The central directory and its entries (in `directory`), or false.
bool read_directory(const Source& source, Directory& directory) {
    const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(source.size, 65557));
    std::vector<unsigned char>& tail = directory.tail;
    if (tail.size() < tail_size)
        tail.resize(tail_size);
    if (tail_size < 22 || !source.read(source.size - tail_size, tail_size, tail.data()))
        return false;
    size_t end = tail_size - 22 + 1;
    while (end-- > 0 && u32(&tail[end]) != 0x06054b50) {
    }
    if (end == SIZE_MAX)
        return false;
    const uint32_t directory_size = u32(&tail[end + 12]);
    const uint32_t directory_offset = u32(&tail[end + 16]);
    const uint64_t tail_start = source.size - tail_size;
    std::vector<unsigned char>& bytes = directory.bytes;
    if (bytes.size() < directory_size)
        bytes.resize(directory_size);
    if (directory_offset >= tail_start && directory_offset + uint64_t{directory_size} <= source.size)
        std::memcpy(bytes.data(), &tail[directory_offset - tail_start], directory_size);
    else if (!source.read(directory_offset, directory_size, bytes.data()))
        return false;
    std::vector<Entry>& entries = directory.entries;
    entries.clear();
    entries.reserve(u16(&tail[end + 10]));
    for (size_t position = 0; position + 46 <= directory_size;) {
        const unsigned char* header = &bytes[position];
        if (u32(header) != 0x02014b50)
            break;
        const size_t name_length = u16(header + 28);
        entries.push_back({std::string_view(reinterpret_cast<const char*>(header + 46), name_length),
                           u16(header + 10), u32(header + 16), u32(header + 20), u32(header + 24),
                           u32(header + 42)});
        position += 46 + name_length + u16(header + 30) + u16(header + 32);
    }
    return true;
}

// Reads the local header and the data in one read, inflates and checks the CRC-32; the bytes are
// in scratch.output.
bool read_entry(const Source& source, const Entry& entry, Scratch& scratch) {
    const size_t wanted = 30 + entry.name.size() + entry.compressed + 64;
    const size_t available = static_cast<size_t>(
        std::min<uint64_t>(wanted, source.size - std::min<uint64_t>(source.size, entry.offset)));
    if (scratch.input.size() < available)
        scratch.input.resize(available);
    if (available < 30 || !source.read(entry.offset, available, scratch.input.data()))
        return false;
    const size_t data_start = 30 + u16(&scratch.input[26]) + u16(&scratch.input[28]);
    if (data_start + entry.compressed > available)
        return false;
    if (scratch.output.size() < entry.size)
        scratch.output.resize(entry.size);
    const unsigned char* data = &scratch.input[data_start];
    if (entry.method == 0) {
        if (entry.compressed != entry.size)
            return false;
        std::memcpy(scratch.output.data(), data, entry.size);
    } else {
        size_t produced = 0;
        if (libdeflate_deflate_decompress(scratch.inflater, data, entry.compressed, scratch.output.data(),
                                          entry.size, &produced) != LIBDEFLATE_SUCCESS ||
            produced != entry.size)
            return false;
    }
    return libdeflate_crc32(0, scratch.output.data(), entry.size) == entry.crc;
}

const Entry* find(const std::vector<Entry>& entries, std::string_view name) {
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
        if (entry->name == name)
            return &*entry;
    return nullptr;
}

void read_metadata(const Source& source, const std::vector<Entry>& entries,
                   std::initializer_list<std::string_view> names, Scratch& scratch, Totals& totals) {
    for (const std::string_view name : names) {
        if (const Entry* entry = find(entries, name)) {
            ++totals.inflated;
            totals.bytes += entry->size;
            if (!read_entry(source, *entry, scratch))
                ++totals.failures;
        }
    }
}

void read_source(const Source& source, size_t max_classes, Scratch& scratch, Totals& totals) {
    if (!read_directory(source, scratch.outer)) {
        ++totals.failures;
        return;
    }
    const std::vector<Entry>& entries = scratch.outer.entries;
    totals.entries += entries.size();
    read_metadata(source, entries, {"fabric.mod.json", "quilt.mod.json", "META-INF/mods.toml"}, scratch,
                  totals);
    for (const Entry& entry : entries) {
        if (!entry.name.starts_with("META-INF/jars/") || !entry.name.ends_with(".jar"))
            continue;
        ++totals.inflated;
        totals.bytes += entry.size;
        if (!read_entry(source, entry, scratch)) {
            ++totals.failures;
            continue;
        }
        // The inner jar's bytes move aside, so that its own entries can be inflated.
        std::swap(scratch.inner_jar, scratch.output);
        const Source inner{-1, scratch.inner_jar.data(), entry.size};
        if (read_directory(inner, scratch.inner)) {
            totals.entries += scratch.inner.entries.size();
            read_metadata(inner, scratch.inner.entries, {"fabric.mod.json", "quilt.mod.json"}, scratch,
                          totals);
        }
    }
    size_t classes = 0;
    for (const Entry& entry : entries) {
        if (classes == max_classes)
            break;
        if (!entry.name.ends_with(".class"))
            continue;
        ++classes;
        ++totals.inflated;
        totals.bytes += entry.size;
        if (!read_entry(source, entry, scratch))
            ++totals.failures;
    }
}

} // namespace

std::vector<ArchiveEntry> list_archive(int fd, uint64_t size) {
    const Source source{fd, nullptr, size};
    Directory directory;
    std::vector<ArchiveEntry> listed;
    if (!read_directory(source, directory))
        return listed;
    for (const Entry& entry : directory.entries) {
        unsigned char header[30];
        if (!source.read(entry.offset, sizeof header, header) || u32(header) != 0x04034b50)
            return {};
        listed.push_back({std::string(entry.name), entry.method,
                          entry.offset + uint64_t{30} + u16(header + 26) + u16(header + 28), entry.compressed,
                          entry.size, entry.crc});
    }
    return listed;
}

struct ScanScratch::Parts : Scratch {};

ScanScratch::ScanScratch() : m_parts(std::make_unique<Parts>()) {}
ScanScratch::~ScanScratch() = default;

bool scan_file(int fd, uint64_t size, size_t max_classes, ScanScratch& scratch) {
    Totals totals;
    read_source(Source{fd, nullptr, size}, max_classes, *scratch.m_parts, totals);
    return totals.failures == 0;
}

} // namespace kiv::bench::floors
