#include "core/sync/internal/jar_read.h"

#include <fcntl.h>
#include <time.h>

#include <memory>
#include <string_view>

#include "core/platform/files.h"
#include "core/sync/curseforge.h"
#include "core/sync/internal/digest.h"

namespace kiv::sync::internal {

namespace {

// Jars run to hundreds of megabytes; pieces this large keep the reads few, and each piece is
// still in the processor's cache when the digests and the filter go over it.
constexpr size_t read_piece_size = 256 * 1024;

int64_t now_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The digests asked for, fed with every piece as it is read.
struct Digests {
    std::optional<DigestStream> sha256;
    std::optional<DigestStream> sha512;

    void update(std::string_view piece) {
        if (sha256)
            sha256->update(piece);
        if (sha512)
            sha512->update(piece);
    }
    void finish(JarRead& read) {
        if (sha256)
            read.sha256 = sha256->finish_hex();
        if (sha512)
            read.sha512 = sha512->finish_hex();
    }
};

// The rest of the file through one buffer, into the digests only.
Result<void> stream_to_end(int descriptor, Digests& digests) {
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(read_piece_size);
    for (;;) {
        const size_t count = TRY(platform::read_some(descriptor, buffer.get(), read_piece_size));
        if (count == 0)
            return {};
        digests.update(std::string_view(buffer.get(), count));
    }
}

// Each piece is read straight into the buffer behind the bytes kept so far, given to the digests
// and then filtered where it lies, so the buffer ends holding the filtered jar and no byte is
// copied or cleared before it is read. A file that grows past the size it was opened with is
// digested to its end and gets no fingerprint; so does one that ends sooner.
Result<std::optional<uint32_t>> read_filtered(int descriptor, uint64_t size, Digests& digests) {
    const size_t capacity = static_cast<size_t>(size);
    const std::unique_ptr<char[]> buffer =
        std::make_unique_for_overwrite<char[]>(capacity == 0 ? 1 : capacity);
    size_t kept = 0;
    uint64_t read_total = 0;
    while (read_total < size) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(read_piece_size, size - read_total));
        char* piece = buffer.get() + kept;
        const size_t count = TRY(platform::read_some(descriptor, piece, wanted));
        if (count == 0)
            return std::optional<uint32_t>{};
        digests.update(std::string_view(piece, count));
        kept += fingerprint_filter_in_place(piece, count);
        read_total += count;
    }
    char probe[1];
    const size_t more = TRY(platform::read_some(descriptor, probe, sizeof probe));
    if (more != 0) {
        digests.update(std::string_view(probe, more));
        TRY(stream_to_end(descriptor, digests));
        return std::optional<uint32_t>{};
    }
    return std::optional<uint32_t>{murmur_hash2(std::string_view(buffer.get(), kept), 1)};
}

} // namespace

void HeldBytes::take(uint64_t bytes) {
    std::unique_lock lock(m_mutex);
    m_freed.wait(lock, [&] { return m_held == 0 || m_held + bytes <= m_bound; });
    m_held += bytes;
}

void HeldBytes::give_back(uint64_t bytes) {
    {
        std::lock_guard lock(m_mutex);
        m_held -= bytes;
    }
    m_freed.notify_all();
}

Result<JarRead> read_jar(const std::filesystem::path& jar, WantSha256 sha256, WantLookupValues lookup,
                         HeldBytes* held) {
    // Other processes may go on reading, writing or deleting the file meanwhile. Only a regular
    // file is read, and opening it never waits (a FIFO named like a jar has no writer).
    platform::ReadOnlyFile file = TRY(platform::ReadOnlyFile::open(jar));
    JarRead read;
    read.opened_ns = now_ns();
    if (auto state = jar_state_of(file.descriptor()))
        read.state = *state;
    ::posix_fadvise(file.descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Digests digests;
    if (sha256 == WantSha256::Yes)
        digests.sha256.emplace(DigestAlgorithm::Sha256);
    if (lookup == WantLookupValues::Yes)
        digests.sha512.emplace(DigestAlgorithm::Sha512);

    // A jar too large to hold whole gets its digests streamed and no fingerprint.
    if (lookup == WantLookupValues::No || file.size() > platform::default_read_limit) {
        TRY(stream_to_end(file.descriptor(), digests));
        digests.finish(read);
        return read;
    }
    if (held)
        held->take(file.size());
    Result<std::optional<uint32_t>> fingerprint = read_filtered(file.descriptor(), file.size(), digests);
    if (held)
        held->give_back(file.size());
    read.fingerprint = TRY(std::move(fingerprint));
    digests.finish(read);
    return read;
}

} // namespace kiv::sync::internal
