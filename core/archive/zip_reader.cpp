#include "core/archive/zip_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/archive/internal/byte_source.h"
#include "core/archive/internal/bytes.h"
#include "core/archive/internal/codecs.h"
#include "core/archive/memory_budget.h"

namespace kiv::archive {

namespace internal {

struct ArchiveIndex {
    std::shared_ptr<const ByteSource> source;
    MemoryAccount* account = nullptr;
    // The central directory's bytes, which the entries' names view: read from the file (often
    // with the archive's last bytes), or none when the archive is in memory.
    std::unique_ptr<unsigned char[]> directory;
    HeldMemory directory_memory; // the directory and the entries read from it
    // Added to every offset the archive states: bytes placed before the archive (a launcher
    // stub, for example) shift everything, and the Java runtime reads such jars too.
    uint64_t base_offset = 0;
    std::vector<ZipEntry> entries;
    // For each entry (by index), the entry whose local header comes next in the archive, or
    // no_next for the last: an entry's bytes, from its local header through its data, must end
    // before that header starts. Entries that share bytes let a small archive produce its one
    // body again for every entry that points into it.
    std::vector<uint32_t> next_in_archive;
    static constexpr uint32_t no_next = UINT32_MAX;
    // Most archives are asked for a handful of names (a jar's metadata files), which a search
    // through the entries answers sooner than a table takes to build, so the table is built
    // only once an archive has answered that many lookups. Both give the last entry of a name.
    mutable std::atomic<uint32_t> lookups{0};
    mutable std::once_flag by_name_built;
    mutable std::unordered_map<std::string_view, uint32_t> by_name;

    const ZipEntry* find(std::string_view name) const {
        if (lookups.fetch_add(1, std::memory_order_relaxed) < searched_lookups) {
            for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
                if (entry->name == name)
                    return &*entry;
            return nullptr;
        }
        std::call_once(by_name_built, [this] {
            by_name.reserve(entries.size());
            for (const ZipEntry& entry : entries)
                by_name.insert_or_assign(entry.name, entry.index);
        });
        const auto found = by_name.find(name);
        return found == by_name.end() ? nullptr : &entries[found->second];
    }

    static constexpr uint32_t searched_lookups = 8;
};

// Streams one entry: the decoder's output counted against the declared size and the caller's
// limit, and checked against the CRC-32 once the stream ends.
class EntryStream {
public:
    EntryStream(const ZipEntry& entry, CompressedInput input, std::unique_ptr<Decoder> decoder)
        : m_name(entry.name), m_expected_crc(entry.crc32), m_expected_size(entry.uncompressed_size),
          m_input(std::move(input)), m_decoder(std::move(decoder)) {}

    Result<size_t> read(char* buffer, size_t size) {
        if (m_complete || size == 0)
            return size_t{0};
        auto* out = reinterpret_cast<unsigned char*>(buffer);
        for (;;) {
            const uint64_t remaining = m_expected_size - m_produced;
            if (remaining == 0 || m_finished)
                return finish();
            const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size, remaining));
            auto decoded = m_decoder->decode(m_input, out, wanted, m_finished);
            if (decoded.is_error())
                return name_error(decoded.release_error());
            const size_t count = decoded.value();
            m_crc = crc32_of(out, count, m_crc);
            m_produced += count;
            if (count > 0)
                return count;
        }
    }

private:
    // Called once the declared size is reached or the stream has ended: the two must agree, and
    // the bytes must match the CRC-32 of the central directory.
    Result<size_t> finish() {
        if (!m_finished) {
            // The stream must end here. One more byte from it means the entry is larger than
            // declared, which is how a zip bomb presents itself: stop instead of inflating on.
            unsigned char probe = 0;
            while (!m_finished) {
                auto decoded = m_decoder->decode(m_input, &probe, 1, m_finished);
                if (decoded.is_error())
                    return name_error(decoded.release_error());
                if (decoded.value() > 0)
                    return CoreError::io(
                        fmt::format("entry {} holds more data than its declared size of {} bytes", m_name,
                                    m_expected_size));
            }
        }
        if (m_produced != m_expected_size)
            return CoreError::io(fmt::format("entry {} ends after {} of its declared {} bytes", m_name,
                                             m_produced, m_expected_size));
        if (m_crc != m_expected_crc)
            return CoreError::io(
                fmt::format("entry {} failed its CRC-32 check (stored {:08x}, computed {:08x})", m_name,
                            m_expected_crc, m_crc));
        m_complete = true;
        return size_t{0};
    }

    CoreError name_error(CoreError error) const {
        if (error.os_code())
            return error;
        return CoreError::io(fmt::format("entry {}: {}", m_name, error.text()));
    }

    std::string m_name;
    uint32_t m_expected_crc;
    uint64_t m_expected_size;
    CompressedInput m_input;
    std::unique_ptr<Decoder> m_decoder;
    uint32_t m_crc = 0;
    uint64_t m_produced = 0;
    bool m_finished = false;
    bool m_complete = false;
};

namespace {

CoreError invalid(std::string_view what) {
    return CoreError::zip(fmt::format("invalid zip archive: {}", what));
}

struct EndRecord {
    uint64_t entry_count = 0;
    uint64_t directory_size = 0;
    uint64_t directory_offset = 0;
    // Where the central directory must end: the zip64 end record, else the end record.
    uint64_t directory_end = 0;
    bool zip64 = false;
};

// The last bytes of an archive, read at once when it is opened: the end records lie in them (a
// comment is at most 65,535 bytes, APPNOTE.TXT 4.3.16), and for most jars the whole central
// directory too, so opening a jar takes a single read.
struct Tail {
    std::unique_ptr<unsigned char[]> storage; // none when the archive is in memory
    const unsigned char* bytes = nullptr;
    uint64_t start = 0;
    size_t size = 0;

    bool holds(uint64_t offset, uint64_t count) const {
        return offset >= start && count <= size && offset - start <= size - count;
    }
    const unsigned char* at(uint64_t offset) const { return bytes + (offset - start); }
};

Result<Tail> read_tail(const ByteSource& source) {
    Tail tail;
    tail.size = static_cast<size_t>(std::min<uint64_t>(source.size(), end_record_size + 0xffff));
    tail.start = source.size() - tail.size;
    if (const unsigned char* memory = source.memory()) {
        tail.bytes = memory + tail.start;
        return tail;
    }
    // Filled by the read, so never cleared first.
    tail.storage = std::make_unique_for_overwrite<unsigned char[]>(tail.size);
    TRY(source.read_at(tail.start, tail.storage.get(), tail.size));
    tail.bytes = tail.storage.get();
    return tail;
}

// Reads `count` bytes at `offset`, from the tail when it holds them.
Result<void> read_near_end(const ByteSource& source, const Tail& tail, uint64_t offset, unsigned char* out,
                           size_t count) {
    if (!tail.holds(offset, count))
        return source.read_at(offset, out, count);
    std::memcpy(out, tail.at(offset), count);
    return {};
}

// Finds the end of central directory record, searching backwards over a comment of up to
// 65,535 bytes, and follows the zip64 locator when there is one.
Result<EndRecord> read_end_record(const ByteSource& source, const Tail& tail) {
    const uint64_t size = source.size();
    if (size < end_record_size)
        return invalid("the data is too short to be a zip archive");
    // A comment may itself hold the bytes of an end record, so the record whose comment reaches
    // exactly the end of the data is the real one; only when no record does (bytes were appended
    // after the archive) is the last record that fits before the end taken.
    std::optional<size_t> found;
    std::optional<size_t> fallback;
    for (size_t position = tail.size - end_record_size + 1; position-- > 0;) {
        if (load_u32(&tail.bytes[position]) != end_record_signature)
            continue;
        const size_t record_end = position + end_record_size + load_u16(&tail.bytes[position + 20]);
        if (record_end == tail.size) {
            found = position;
            break;
        }
        if (record_end < tail.size && !fallback)
            fallback = position;
    }
    if (!found)
        found = fallback;
    if (!found)
        return invalid("no end of central directory record was found");
    const unsigned char* record = &tail.bytes[*found];
    const uint64_t record_offset = tail.start + *found;

    EndRecord end;
    const uint16_t disk = load_u16(record + 4);
    const uint16_t directory_disk = load_u16(record + 6);
    end.entry_count = load_u16(record + 10);
    end.directory_size = load_u32(record + 12);
    end.directory_offset = load_u32(record + 16);
    end.directory_end = record_offset;

    if (record_offset >= zip64_locator_size) {
        unsigned char locator[zip64_locator_size];
        const uint64_t locator_offset = record_offset - zip64_locator_size;
        TRY(read_near_end(source, tail, locator_offset, locator, sizeof locator));
        if (load_u32(locator) == zip64_locator_signature) {
            // The locator's offset is stated without any prefix; when nothing is found there the
            // record is looked for right before the locator, where writers put it.
            unsigned char zip64_record[zip64_end_record_size];
            uint64_t zip64_offset = load_u64(locator + 8);
            bool located = false;
            for (const uint64_t candidate :
                 {zip64_offset, locator_offset - std::min<uint64_t>(locator_offset, zip64_end_record_size)}) {
                if (candidate > locator_offset || locator_offset - candidate < zip64_end_record_size)
                    continue;
                TRY(read_near_end(source, tail, candidate, zip64_record, sizeof zip64_record));
                if (load_u32(zip64_record) == zip64_end_record_signature) {
                    zip64_offset = candidate;
                    located = true;
                    break;
                }
            }
            if (!located)
                return invalid("the zip64 end of central directory record is missing");
            if (load_u32(zip64_record + 16) != 0 || load_u32(zip64_record + 20) != 0)
                return CoreError::zip("archives split over several disks are not supported");
            end.entry_count = load_u64(zip64_record + 32);
            end.directory_size = load_u64(zip64_record + 40);
            end.directory_offset = load_u64(zip64_record + 48);
            end.directory_end = zip64_offset;
            end.zip64 = true;
            return end;
        }
    }
    if ((disk != 0 && disk != 0xffff) || (directory_disk != 0 && directory_disk != 0xffff))
        return CoreError::zip("archives split over several disks are not supported");
    return end;
}

// Replaces 32-bit fields that hold all ones with the values of the zip64 extra field, which
// lists only those fields, in this order (APPNOTE.TXT, 4.5.3). Without a zip64 extra field the
// fields hold their own values: an entry of exactly 4 GiB - 1 bytes needs none, and Java, which
// loads these jars, reads it so.
Result<void> apply_zip64_extra(ZipEntry& entry, const unsigned char* extra, size_t extra_length,
                               bool need_uncompressed, bool need_compressed, bool need_offset) {
    size_t position = 0;
    while (position + 4 <= extra_length) {
        const uint16_t id = load_u16(extra + position);
        const uint16_t length = load_u16(extra + position + 2);
        position += 4;
        if (position + length > extra_length)
            break;
        if (id == zip64_extra_id) {
            const unsigned char* field = extra + position;
            size_t left = length;
            auto take = [&](uint64_t& target) -> bool {
                if (left < 8)
                    return false;
                target = load_u64(field);
                field += 8;
                left -= 8;
                return true;
            };
            if ((need_uncompressed && !take(entry.uncompressed_size)) ||
                (need_compressed && !take(entry.compressed_size)) ||
                (need_offset && !take(entry.local_header_offset)))
                return invalid(fmt::format("the zip64 extra field of entry {} is too short", entry.name));
            return {};
        }
        position += length;
    }
    return {};
}

CoreError shared_bytes(const ZipEntry& entry, const ZipEntry& other) {
    return CoreError::zip(fmt::format("entry {} shares its bytes with entry {}", entry.name, other.name));
}

// Orders the entries by where their local headers lie and refuses an archive in which one
// entry's bytes reach into the next one's, judged on the least an entry takes (a local header
// without name or extra field, and its compressed data). Opening an entry checks the rest once
// its local header is read (see locate_data): the entries read then lie apart, each below the
// next one's header. Writers put every entry's bytes apart, so this refuses only archives made
// to give one body again under many names.
Result<void> order_entries(ArchiveIndex& index) {
    const std::vector<ZipEntry>& entries = index.entries;
    const auto earlier_in_archive = [&](uint32_t left, uint32_t right) {
        const uint64_t left_offset = entries[left].local_header_offset;
        const uint64_t right_offset = entries[right].local_header_offset;
        return left_offset != right_offset ? left_offset < right_offset : left < right;
    };
    const auto lie_apart = [](const ZipEntry& earlier, const ZipEntry& later) {
        const uint64_t least = local_header_size;
        const uint64_t room = later.local_header_offset - earlier.local_header_offset;
        return room >= least && room - least >= earlier.compressed_size;
    };
    index.next_in_archive.assign(entries.size(), ArchiveIndex::no_next);
    // Writers list the entries in the order they wrote them, so the directory's order is most
    // often the archive's, and each entry is checked against the one it lists next.
    uint32_t in_order = 1;
    while (in_order < entries.size() && earlier_in_archive(in_order - 1, in_order) &&
           lie_apart(entries[in_order - 1], entries[in_order])) {
        index.next_in_archive[in_order - 1] = in_order;
        ++in_order;
    }
    if (in_order >= entries.size())
        return {};
    std::vector<uint32_t> order(entries.size());
    for (uint32_t position = 0; position < order.size(); ++position)
        order[position] = position;
    std::sort(order.begin(), order.end(), earlier_in_archive);
    for (size_t position = 1; position < order.size(); ++position) {
        const ZipEntry& earlier = entries[order[position - 1]];
        const ZipEntry& later = entries[order[position]];
        if (!lie_apart(earlier, later))
            return shared_bytes(earlier, later);
        index.next_in_archive[earlier.index] = later.index;
    }
    return {};
}

// The largest central directory read. Real archives take about a hundred bytes per entry, a
// few megabytes for the largest jars; the directory is read whole, so a file (sparse, perhaps)
// whose end record claims gigabytes would otherwise cost that much memory.
constexpr uint64_t max_directory_size = 64ull << 20;

Result<std::unique_ptr<ArchiveIndex>> read_index(std::shared_ptr<const ByteSource> source,
                                                 MemoryAccount* account) {
    Tail tail = TRY(read_tail(*source));
    const EndRecord end = TRY(read_end_record(*source, tail));
    if (end.directory_size > end.directory_end ||
        end.directory_offset > end.directory_end - end.directory_size)
        return invalid("the central directory lies outside the archive");
    if (end.directory_size > max_directory_size)
        return CoreError::zip(
            fmt::format("the central directory of {} bytes is larger than the {} bytes allowed",
                        end.directory_size, max_directory_size));
    if (end.entry_count > end.directory_size / central_header_size)
        return invalid(
            fmt::format("the end record states {} entries, more than its central directory of {} bytes "
                        "can hold",
                        end.entry_count, end.directory_size));

    auto index = std::make_unique<ArchiveIndex>();
    index->account = account;
    const bool in_memory = source->memory() != nullptr;
    // The directory's bytes (with the tail they may lie in) and a record for each entry.
    const uint64_t entry_room = std::min<uint64_t>(end.entry_count, end.directory_size / central_header_size);
    index->directory_memory =
        TRY(HeldMemory::take(account, (in_memory ? 0 : tail.size + end.directory_size) +
                                          entry_room * (sizeof(ZipEntry) + 2 * sizeof(uint32_t))));
    index->base_offset = end.directory_end - end.directory_size - end.directory_offset;
    const uint64_t directory_start = index->base_offset + end.directory_offset;

    const auto directory_size = static_cast<size_t>(end.directory_size);
    const unsigned char* directory = nullptr;
    if (in_memory) {
        directory = source->memory() + directory_start;
    } else if (tail.holds(directory_start, directory_size)) {
        directory = tail.at(directory_start);
        index->directory = std::move(tail.storage);
    } else {
        index->directory = std::make_unique_for_overwrite<unsigned char[]>(directory_size);
        TRY(source->read_at(directory_start, index->directory.get(), directory_size));
        directory = index->directory.get();
    }

    index->entries.reserve(static_cast<size_t>(entry_room));
    size_t position = 0;
    while (position + central_header_size <= directory_size) {
        const unsigned char* header = directory + position;
        if (load_u32(header) != central_header_signature)
            break;
        const size_t name_length = load_u16(header + 28);
        const size_t extra_length = load_u16(header + 30);
        const size_t comment_length = load_u16(header + 32);
        const size_t record_length = central_header_size + name_length + extra_length + comment_length;
        if (position + record_length > directory_size)
            return invalid("a central directory record runs past the directory's end");

        ZipEntry& entry = index->entries.emplace_back();
        entry.index = static_cast<uint32_t>(index->entries.size() - 1);
        entry.flags = load_u16(header + 8);
        entry.method = load_u16(header + 10);
        entry.dos_time = load_u16(header + 12);
        entry.dos_date = load_u16(header + 14);
        entry.crc32 = load_u32(header + 16);
        entry.compressed_size = load_u32(header + 20);
        entry.uncompressed_size = load_u32(header + 24);
        entry.external_attributes = load_u32(header + 38);
        entry.local_header_offset = load_u32(header + 42);
        entry.name =
            std::string_view(reinterpret_cast<const char*>(header + central_header_size), name_length);
        const bool need_uncompressed = entry.uncompressed_size == 0xffffffff;
        const bool need_compressed = entry.compressed_size == 0xffffffff;
        const bool need_offset = entry.local_header_offset == 0xffffffff;
        if (need_uncompressed || need_compressed || need_offset)
            TRY(apply_zip64_extra(entry, header + central_header_size + name_length, extra_length,
                                  need_uncompressed, need_compressed, need_offset));
        position += record_length;
    }
    // Without zip64 the 16-bit count wraps for archives of 65,536 entries or more.
    const uint64_t found = index->entries.size();
    if (found != end.entry_count && (end.zip64 || (found & 0xffff) != end.entry_count))
        return invalid(fmt::format("the central directory holds {} entries where its end record states {}",
                                   found, end.entry_count));
    TRY(order_entries(*index));

    index->source = std::move(source);
    return index;
}

// A buffer that grows without clearing what it gains, its size charged to an account while held.
class GrowingBuffer {
public:
    explicit GrowingBuffer(MemoryAccount* account) : m_account(account) {}

    unsigned char* data() { return m_bytes ? m_bytes.get() : &m_empty; }
    size_t size() const { return m_size; }

    // Room for `size` bytes, the first `keep` of them kept. Small buffers grow by doubling, so a
    // buffer reused for entry after entry settles at the largest soon.
    Result<unsigned char*> reserve(size_t size, size_t keep = 0) {
        if (size <= m_size)
            return data();
        const size_t grown = m_size <= (2u << 20) ? std::max(size, m_size * 2) : size;
        HeldMemory held = TRY(HeldMemory::take(m_account, grown));
        auto bytes = std::make_unique_for_overwrite<unsigned char[]>(grown);
        if (keep > 0)
            std::memcpy(bytes.get(), m_bytes.get(), keep);
        m_bytes = std::move(bytes);
        m_size = grown;
        m_held = std::move(held);
        return m_bytes.get();
    }

private:
    MemoryAccount* m_account;
    std::unique_ptr<unsigned char[]> m_bytes;
    size_t m_size = 0;
    HeldMemory m_held;
    unsigned char m_empty = 0;
};

// Where an entry's data starts, and its compressed bytes when they are at hand: in memory, or
// fetched together with the local header into `fetch` (one read for the entries read whole).
struct LocatedData {
    uint64_t offset = 0;
    const unsigned char* bytes = nullptr;
};

// Room read beyond the local header's name for its extra field, which is most often empty or as
// short as the central one; a longer one costs a second read.
constexpr size_t local_extra_room = 256;

// What opening an entry checks from the central directory alone; gives its local header's offset.
Result<uint64_t> checked_header_offset(const ArchiveIndex& index, const ZipEntry& entry) {
    if (entry.is_encrypted())
        return CoreError::zip(fmt::format("entry {} is encrypted, which is not supported", entry.name));
    const uint64_t header_offset = index.base_offset + entry.local_header_offset;
    const uint64_t size = index.source->size();
    if (header_offset > size || size - header_offset < local_header_size)
        return invalid(fmt::format("the local header of entry {} lies outside the archive", entry.name));
    return header_offset;
}

// Checks what opening an entry checks before its decoder is made, and locates its data.
Result<LocatedData> locate_data(const ArchiveIndex& index, const ZipEntry& entry,
                                GrowingBuffer* fetch = nullptr) {
    const uint64_t header_offset = TRY(checked_header_offset(index, entry));
    const ByteSource& source = *index.source;
    const unsigned char* memory = source.memory();
    const unsigned char* header = nullptr;
    unsigned char header_copy[local_header_size];
    size_t fetched = 0; // bytes from the header on that are in `fetch`
    if (memory != nullptr) {
        header = memory + header_offset;
    } else {
        if (fetch != nullptr && entry.compressed_size <= whole_inflate_max_input) {
            const size_t wanted = static_cast<size_t>(std::min<uint64_t>(
                source.size() - header_offset,
                local_header_size + entry.name.size() + local_extra_room + entry.compressed_size));
            // When the account cannot hold the bytes, the data is streamed instead.
            if (auto room = fetch->reserve(wanted); room.has_value()) {
                TRY(source.read_at(header_offset, *room, wanted));
                header = *room;
                fetched = wanted;
            }
        }
        if (header == nullptr) {
            TRY(source.read_at(header_offset, header_copy, sizeof header_copy));
            header = header_copy;
        }
    }
    if (load_u32(header) != local_header_signature)
        return invalid(fmt::format("entry {} has no local header where the directory points", entry.name));
    const uint64_t data_offset =
        header_offset + local_header_size + load_u16(header + 26) + load_u16(header + 28);
    if (data_offset > source.size() || source.size() - data_offset < entry.compressed_size)
        return invalid(fmt::format("the data of entry {} runs past the end of the archive", entry.name));
    // The local header's own lengths may move the data into the entry that follows.
    if (const uint32_t next = index.next_in_archive.at(entry.index); next != ArchiveIndex::no_next) {
        const uint64_t next_header = index.base_offset + index.entries[next].local_header_offset;
        if (data_offset > next_header || next_header - data_offset < entry.compressed_size)
            return shared_bytes(entry, index.entries[next]);
    }
    LocatedData located{data_offset, nullptr};
    if (memory != nullptr) {
        located.bytes = memory + data_offset;
    } else if (fetched > 0) {
        const auto needed = static_cast<size_t>(data_offset - header_offset + entry.compressed_size);
        if (needed > fetched) {
            auto room = fetch->reserve(needed, fetched);
            if (room.is_error())
                return located;
            TRY(source.read_at(header_offset + fetched, *room + fetched, needed - fetched));
        }
        located.bytes = fetch->data() + (data_offset - header_offset);
    }
    return located;
}

Result<std::unique_ptr<EntryStream>> open_stream_at(const ArchiveIndex& index, const ZipEntry& entry,
                                                    uint64_t data_offset) {
    CompressedInput input(index.source, data_offset, entry.compressed_size);
    auto decoder = make_decoder(entry.method, entry.uncompressed_size, entry.flags, input);
    if (decoder.is_error())
        return CoreError::zip(fmt::format("entry {}: {}", entry.name, decoder.error().text()));
    return std::make_unique<EntryStream>(entry, std::move(input), decoder.release_value());
}

Result<std::unique_ptr<EntryStream>> open_stream(const ArchiveIndex& index, const ZipEntry& entry) {
    return open_stream_at(index, entry, TRY(locate_data(index, entry)).offset);
}

// The most bytes an entry's compressed data can inflate to, where the method bounds it: stored
// data is its own size; a deflate match costs at least two bits for 258 bytes, so deflate cannot
// exceed 1032:1 (zlib's documentation gives the same figure); Deflate64 matches reach 65,538
// bytes for eighteen bits. The other methods can reach far higher ratios and have no bound here.
std::optional<uint64_t> max_inflated_size(const ZipEntry& entry) {
    const auto times = [&](uint64_t ratio) {
        return entry.compressed_size > UINT64_MAX / ratio ? UINT64_MAX : entry.compressed_size * ratio;
    };
    switch (entry.method) {
    case method::stored: return entry.compressed_size;
    case method::deflate: return times(1032);
    case method::deflate64: return times(29128);
    default: return std::nullopt;
    }
}

// How much room a whole read starts with. The declared size may lie, so it is trusted only as
// far as the compressed data can back it, and for methods without a bound only for a first
// megabyte; the buffer then grows as the output comes.
size_t first_reservation(const ZipEntry& entry) {
    uint64_t size = std::min<uint64_t>(entry.uncompressed_size, 64ull << 20);
    if (const auto bound = max_inflated_size(entry))
        size = std::min(size, *bound);
    else
        size = std::min<uint64_t>(size, 1ull << 20);
    return static_cast<size_t>(size);
}

CoreError over_limit(const ZipEntry& entry, ReadLimit limit) {
    return CoreError::io(fmt::format("entry {} is {} bytes, more than the {} bytes allowed", entry.name,
                                     entry.uncompressed_size, limit.max_bytes));
}

constexpr size_t chunk_size = 64 * 1024;

// Reads a stream whole into room that `grow(size, filled)` enlarges, keeping the bytes already
// in, and returns how many bytes there are. The stream itself never yields more than the
// declared size.
template <typename Grow>
Result<size_t> read_stream_whole(EntryStream& stream, const ZipEntry& entry, Grow&& grow) {
    size_t room = first_reservation(entry);
    unsigned char* bytes = TRY(grow(room, 0));
    size_t filled = 0;
    for (;;) {
        if (filled == room) {
            if (filled >= entry.uncompressed_size) {
                // Every declared byte is in; this read only runs the end-of-entry checks.
                char probe = 0;
                TRY(stream.read(&probe, 1));
                return filled;
            }
            room = static_cast<size_t>(
                std::min<uint64_t>(std::max<size_t>(room * 2, 4096), entry.uncompressed_size));
            bytes = TRY(grow(room, filled));
        }
        const size_t count = TRY(stream.read(reinterpret_cast<char*>(bytes) + filled, room - filled));
        if (count == 0)
            return filled;
        filled += count;
    }
}

// True when data read whole holds exactly the declared bytes with the declared CRC-32: stored
// data is `data` itself, deflate data is inflated into `out`. Any fault is left to the streaming
// read, which reports it in the words it always has, so this road changes how fast an entry is
// read and nothing else.
bool read_in_one_piece(const ZipEntry& entry, const unsigned char* data, unsigned char* out) {
    const auto size = static_cast<size_t>(entry.uncompressed_size);
    if (entry.method == method::stored)
        return entry.compressed_size == entry.uncompressed_size && crc32_of(data, size) == entry.crc32;
    return inflate_exactly(data, static_cast<size_t>(entry.compressed_size), out, size) &&
           crc32_of(out, size) == entry.crc32;
}

// Whether an entry is first read in one piece: stored and deflate entries whose declared size the
// compressed data can produce, so that a piece that large is never made for a lie.
bool one_piece_road(const ZipEntry& entry) {
    return (entry.method == method::stored || entry.method == method::deflate) &&
           entry.uncompressed_size <= *max_inflated_size(entry);
}

// Where a whole read puts the entry's bytes. `reserve(size, keep)` gives room for `size` bytes
// with the first `keep` kept, or an error when there is none to be had; `bytes(data, size)` is the
// result for bytes that lie either in that room or, for a stored entry read in one piece, where
// they were fetched.
//
// Into a text of its own: it holds its bytes however long the caller keeps them.
class TextOutput {
public:
    using Bytes = std::string;
    Result<unsigned char*> reserve(size_t size, size_t) {
        m_text.resize(size);
        return reinterpret_cast<unsigned char*>(m_text.data());
    }
    std::string bytes(const unsigned char* data, size_t size) {
        if (data != reinterpret_cast<const unsigned char*>(m_text.data()))
            return std::string(reinterpret_cast<const char*>(data), size);
        m_text.resize(size);
        return std::move(m_text);
    }

private:
    std::string m_text;
};

// Into a buffer that nothing fills before the read does (a string is filled with zeros when it
// grows), handed on whole.
class OwnedOutput {
public:
    struct Bytes {
        std::unique_ptr<unsigned char[]> data;
        size_t size = 0;
    };
    Result<unsigned char*> reserve(size_t size, size_t keep) {
        if (size > m_capacity) {
            auto grown = std::make_unique_for_overwrite<unsigned char[]>(size);
            if (keep > 0)
                std::memcpy(grown.get(), m_bytes.get(), keep);
            m_bytes = std::move(grown);
            m_capacity = size;
        }
        return m_bytes.get();
    }
    Bytes bytes(const unsigned char* data, size_t size) {
        if (m_bytes == nullptr || data != m_bytes.get()) {
            auto copy = std::make_unique_for_overwrite<unsigned char[]>(size);
            if (size > 0)
                std::memcpy(copy.get(), data, size);
            return {std::move(copy), size};
        }
        m_capacity = 0;
        return {std::move(m_bytes), size};
    }

private:
    std::unique_ptr<unsigned char[]> m_bytes;
    size_t m_capacity = 0;
};

// Into an EntryBuffer's room, charged to its account, as a view valid until its next read.
struct BufferOutput {
    using Bytes = std::string_view;
    GrowingBuffer& room;
    Result<unsigned char*> reserve(size_t size, size_t keep) { return room.reserve(size, keep); }
    static std::string_view bytes(const unsigned char* data, size_t size) {
        return std::string_view(reinterpret_cast<const char*>(data), size);
    }
};

// The one flow of a whole read. Stored and deflate entries are first read in one piece, their
// compressed bytes fetched into `fetch` with the local header (stored bytes are used where they
// lie). Opening them cannot fail once the local header is found (their decoders need nothing from
// the data), so checking the limit before the decoder is made keeps the order of errors. Any
// other entry, and one whose piece does not read, is streamed.
template <typename Output>
Result<typename Output::Bytes> read_whole(const ArchiveIndex& index, const ZipEntry& entry, ReadLimit limit,
                                          GrowingBuffer& fetch, Output& output) {
    const bool one_piece = one_piece_road(entry);
    const LocatedData data = TRY(locate_data(index, entry, one_piece ? &fetch : nullptr));
    if (one_piece) {
        if (entry.uncompressed_size > limit.max_bytes)
            return over_limit(entry, limit);
        if (data.bytes != nullptr) {
            const auto size = static_cast<size_t>(entry.uncompressed_size);
            if (entry.method == method::stored) {
                if (read_in_one_piece(entry, data.bytes, nullptr))
                    return output.bytes(data.bytes, size);
            } else if (auto out = output.reserve(size, 0);
                       out.has_value() && read_in_one_piece(entry, data.bytes, *out)) {
                return output.bytes(*out, size);
            }
        }
    }
    auto stream = TRY(open_stream_at(index, entry, data.offset));
    if (entry.uncompressed_size > limit.max_bytes)
        return over_limit(entry, limit);
    unsigned char* bytes = nullptr;
    const size_t filled = TRY(read_stream_whole(*stream, entry, [&](size_t size, size_t keep) {
        auto room = output.reserve(size, keep);
        if (room.has_value())
            bytes = *room;
        return room;
    }));
    return output.bytes(bytes, filled);
}

} // namespace
} // namespace internal

struct EntryBuffer::Room {
    explicit Room(MemoryAccount* account) : input(account), output(account) {}
    internal::GrowingBuffer input;
    internal::GrowingBuffer output;
};

EntryBuffer::EntryBuffer(MemoryAccount* account) : m_room(std::make_unique<Room>(account)) {}
EntryBuffer::EntryBuffer(EntryBuffer&&) noexcept = default;
EntryBuffer& EntryBuffer::operator=(EntryBuffer&&) noexcept = default;
EntryBuffer::~EntryBuffer() = default;

ZipArchive::ZipArchive(std::unique_ptr<internal::ArchiveIndex> index) : m_index(std::move(index)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open_file(const std::filesystem::path& path, MemoryAccount* account) {
    auto source = TRY(internal::open_file_source(path));
    return ZipArchive(TRY(internal::read_index(std::move(source), account)));
}

Result<ZipArchive> ZipArchive::open_memory(std::string bytes, MemoryAccount* account) {
    return ZipArchive(TRY(internal::read_index(internal::make_memory_source(std::move(bytes)), account)));
}

MemoryAccount* ZipArchive::memory_account() const { return m_index->account; }

const std::vector<ZipEntry>& ZipArchive::entries() const { return m_index->entries; }

const ZipEntry* ZipArchive::find(std::string_view name) const { return m_index->find(name); }

Result<void> ZipArchive::check_entry_opens(const ZipEntry& entry) const {
    TRY(internal::locate_data(*m_index, entry));
    // Stored and deflate entries need nothing from their data to start decoding; other methods
    // read a header of their own, so they are opened for real.
    if (entry.method == 0 || entry.method == 8)
        return {};
    TRY(internal::open_stream(*m_index, entry));
    return {};
}

Result<void> ZipArchive::check_local_name(const ZipEntry& entry) const {
    const uint64_t header_offset = TRY(internal::checked_header_offset(*m_index, entry));
    const internal::ByteSource& source = *m_index->source;
    unsigned char header[internal::local_header_size];
    TRY(source.read_at(header_offset, header, sizeof header));
    const size_t length = internal::load_u16(header + 26);
    std::string local(length, '\0');
    if (length > source.size() - header_offset - sizeof header)
        return internal::invalid(
            fmt::format("the local header of entry {} runs past the end of the archive", entry.name));
    TRY(source.read_at(header_offset + sizeof header, reinterpret_cast<unsigned char*>(local.data()),
                       length));
    if (local != entry.name)
        return CoreError::zip(fmt::format("entry {} is named {} in its local header", entry.name, local));
    return {};
}

Result<void> ZipArchive::check_entry_supported(const ZipEntry& entry) const {
    TRY(internal::checked_header_offset(*m_index, entry));
    if (!internal::method_supported(entry.method))
        return CoreError::zip(
            fmt::format("entry {}: compression method {} is not supported", entry.name, entry.method));
    return {};
}

Result<std::string> ZipArchive::read_entry(const ZipEntry& entry, ReadLimit limit) const {
    internal::GrowingBuffer fetch(m_index->account);
    internal::TextOutput output;
    return internal::read_whole(*m_index, entry, limit, fetch, output);
}

Result<ZipArchive> ZipArchive::open_entry(const ZipEntry& entry, ReadLimit limit) const {
    internal::GrowingBuffer fetch(m_index->account);
    internal::OwnedOutput output;
    auto bytes = TRY(internal::read_whole(*m_index, entry, limit, fetch, output));
    return ZipArchive(TRY(internal::read_index(
        internal::make_memory_source(std::move(bytes.data), bytes.size), m_index->account)));
}

Result<std::string_view> ZipArchive::read_entry_into(const ZipEntry& entry, EntryBuffer& buffer,
                                                     ReadLimit limit) const {
    EntryBuffer::Room& room = *buffer.m_room;
    internal::BufferOutput output{room.output};
    return internal::read_whole(*m_index, entry, limit, room.input, output);
}

Result<void> ZipArchive::read_entry_to(const ZipEntry& entry, const ChunkSink& sink, ReadLimit limit) const {
    auto stream = TRY(internal::open_stream(*m_index, entry));
    if (entry.uncompressed_size > limit.max_bytes)
        return internal::over_limit(entry, limit);
    std::vector<char> buffer(static_cast<size_t>(
        std::min<uint64_t>(internal::chunk_size, std::max<uint64_t>(entry.uncompressed_size, 1))));
    for (;;) {
        const size_t count = TRY(stream->read(buffer.data(), buffer.size()));
        if (count == 0)
            return {};
        TRY(sink(std::string_view(buffer.data(), count)));
    }
}

CoreError out_of_memory_error() { return CoreError::io("out of memory while reading the archive"); }

bool safe_entry_parts(std::string_view entry_name, std::vector<std::string_view>& parts) {
    parts.clear();
    if (entry_name.find('\0') != std::string_view::npos)
        return false;
    if (!entry_name.empty() && (entry_name.front() == '/' || entry_name.front() == '\\'))
        return false;
    // A drive prefix ("C:", "C:\x") is a root on Windows even without a separator after it.
    if (entry_name.size() >= 2 && entry_name[1] == ':' &&
        ((entry_name[0] >= 'A' && entry_name[0] <= 'Z') || (entry_name[0] >= 'a' && entry_name[0] <= 'z')))
        return false;
    size_t start = 0;
    while (start <= entry_name.size()) {
        // A plain loop: find_first_of looks each byte up in the set of separators with a call.
        size_t end = start;
        while (end < entry_name.size() && entry_name[end] != '/' && entry_name[end] != '\\')
            ++end;
        const std::string_view part = entry_name.substr(start, end - start);
        if (part == "..") {
            if (parts.empty())
                return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    return !parts.empty();
}

std::optional<std::filesystem::path> safe_entry_path(std::string_view entry_name) {
    std::vector<std::string_view> parts;
    if (!safe_entry_parts(entry_name, parts))
        return std::nullopt;
    // Joined as one text: appending a component at a time costs time with the square of a deep
    // name's length.
    std::string joined;
    for (const std::string_view part : parts) {
        if (!joined.empty())
            joined += '/';
        joined += part;
    }
    return std::filesystem::path(std::move(joined));
}

} // namespace kiv::archive
