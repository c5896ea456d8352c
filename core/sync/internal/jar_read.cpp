#include "core/sync/internal/jar_read.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>

#include <limits>
#include <memory>
#include <string_view>
#include <utility>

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

// Whether the file goes on past the size it was opened with; what follows is digested.
Result<bool> read_past_end(int descriptor, Digests& digests) {
    char probe[1];
    const size_t more = TRY(platform::read_some(descriptor, probe, sizeof probe));
    if (more == 0)
        return false;
    digests.update(std::string_view(probe, more));
    TRY(stream_to_end(descriptor, digests));
    return true;
}

// Each piece is read straight into the buffer behind the bytes kept so far, given to the digests
// and then filtered where it lies, so the buffer ends holding the filtered jar and no byte is
// copied or cleared before it is read. A file that grows past the size it was opened with is
// digested to its end and gets no fingerprint; so does one that ends sooner.
Result<std::optional<uint32_t>> read_filtered(int descriptor, uint64_t size, Digests& digests, char* buffer) {
    size_t kept = 0;
    uint64_t read_total = 0;
    while (read_total < size) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(read_piece_size, size - read_total));
        char* piece = buffer + kept;
        const size_t count = TRY(platform::read_some(descriptor, piece, wanted));
        if (count == 0)
            return std::optional<uint32_t>{};
        digests.update(std::string_view(piece, count));
        kept += fingerprint_filter_in_place(piece, count);
        read_total += count;
    }
    if (TRY(read_past_end(descriptor, digests)))
        return std::optional<uint32_t>{};
    return std::optional<uint32_t>{murmur_hash2(std::string_view(buffer, kept), 1)};
}

// The file into the buffer whole, through the digests; false when it did not hold the size it was
// opened with (what there was is digested all the same).
Result<bool> read_whole(int descriptor, uint64_t size, Digests& digests, char* buffer) {
    uint64_t read_total = 0;
    while (read_total < size) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(read_piece_size, size - read_total));
        const size_t count = TRY(platform::read_some(descriptor, buffer + read_total, wanted));
        if (count == 0)
            return false;
        digests.update(std::string_view(buffer + read_total, count));
        read_total += count;
    }
    return !TRY(read_past_end(descriptor, digests));
}

// The size of a huge page on x86-64 and arm64 (with 4 KiB pages).
constexpr uint64_t buffer_granule = uint64_t(2) << 20;

} // namespace

std::optional<HeldBuffer> HeldBuffer::allocate(uint64_t capacity) {
    void* pages = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        return std::nullopt;
    // Advice only: where the system keeps no huge pages, small ones serve as well.
    ::madvise(pages, capacity, MADV_HUGEPAGE);
    return HeldBuffer(static_cast<char*>(pages), capacity);
}

HeldBuffer::HeldBuffer(HeldBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_capacity(std::exchange(other.m_capacity, 0)) {}

HeldBuffer& HeldBuffer::operator=(HeldBuffer&& other) noexcept {
    if (this != &other) {
        if (m_data)
            ::munmap(m_data, m_capacity);
        m_data = std::exchange(other.m_data, nullptr);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

HeldBuffer::~HeldBuffer() {
    if (m_data)
        ::munmap(m_data, m_capacity);
}

Result<HeldBuffer> HeldBytes::take(uint64_t bytes) {
    // Whole huge pages, so that jars of near sizes fit one buffer.
    const uint64_t capacity =
        std::max<uint64_t>(1, (bytes + buffer_granule - 1) / buffer_granule) * buffer_granule;
    std::unique_lock lock(m_mutex);
    for (;;) {
        auto fitting = m_kept.end();
        for (auto kept = m_kept.begin(); kept != m_kept.end(); ++kept)
            if (kept->capacity() >= bytes &&
                (fitting == m_kept.end() || kept->capacity() < fitting->capacity()))
                fitting = kept;
        if (fitting != m_kept.end()) {
            HeldBuffer buffer = std::move(*fitting);
            m_kept.erase(fitting);
            return buffer;
        }
        // None fits: one kept buffer goes for the new one, so that there are never more buffers
        // than jars held at once, and more go while the new one would pass the bound.
        if (!m_kept.empty()) {
            m_held -= m_kept.back().capacity();
            m_kept.pop_back();
        }
        while (!m_kept.empty() && m_held + capacity > m_bound) {
            m_held -= m_kept.back().capacity();
            m_kept.pop_back();
        }
        if (m_held == 0 || m_held + capacity <= m_bound) {
            m_held += capacity;
            lock.unlock();
            if (auto buffer = HeldBuffer::allocate(capacity))
                return std::move(*buffer);
            lock.lock();
            m_held -= capacity;
            m_freed.notify_all();
            return CoreError::io("Out of memory for " + std::to_string(bytes) + " bytes");
        }
        m_freed.wait(lock);
    }
}

void HeldBytes::give_back(HeldBuffer buffer) {
    {
        std::lock_guard lock(m_mutex);
        m_kept.push_back(std::move(buffer));
    }
    m_freed.notify_all();
}

Result<JarRead> read_jar(const std::filesystem::path& jar, WantSha256 sha256, WantLookupValues lookup,
                         HeldBytes* held, const std::string* unless_sha256) {
    // Other processes may go on reading, writing or deleting the file meanwhile. Only a regular
    // file is read, and opening it never waits (a FIFO named like a jar has no writer).
    platform::ReadOnlyFile file = TRY(platform::ReadOnlyFile::open(jar));
    JarRead read;
    read.opened_ns = now_ns();
    if (auto state = jar_state_of(file.descriptor()))
        read.state = *state;
    ::posix_fadvise(file.descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const bool maybe_unchanged = lookup == WantLookupValues::Yes && unless_sha256 != nullptr;
    Digests digests;
    if (sha256 == WantSha256::Yes || maybe_unchanged)
        digests.sha256.emplace(DigestAlgorithm::Sha256);
    if (lookup == WantLookupValues::Yes && !maybe_unchanged)
        digests.sha512.emplace(DigestAlgorithm::Sha512);

    // A jar too large to hold whole gets its digests streamed and no fingerprint.
    if (lookup == WantLookupValues::No || file.size() > platform::default_read_limit) {
        if (maybe_unchanged)
            digests.sha512.emplace(DigestAlgorithm::Sha512);
        TRY(stream_to_end(file.descriptor(), digests));
        digests.finish(read);
        return read;
    }
    HeldBytes unbounded(std::numeric_limits<uint64_t>::max());
    HeldBytes& holder = held ? *held : unbounded;
    HeldBuffer buffer = TRY(holder.take(file.size()));
    Result<void> done = [&]() -> Result<void> {
        if (!maybe_unchanged) {
            read.fingerprint = TRY(read_filtered(file.descriptor(), file.size(), digests, buffer.data()));
            digests.finish(read);
            return {};
        }
        const bool whole = TRY(read_whole(file.descriptor(), file.size(), digests, buffer.data()));
        digests.finish(read);
        // A jar that changed size while it was read gets no lookup values here; whoever needs
        // them reads it again.
        if (!whole || *read.sha256 == *unless_sha256)
            return {};
        const auto size = static_cast<size_t>(file.size());
        read.sha512 = digest_hex(std::string_view(buffer.data(), size), DigestAlgorithm::Sha512);
        const size_t kept = fingerprint_filter_in_place(buffer.data(), size);
        read.fingerprint = murmur_hash2(std::string_view(buffer.data(), kept), 1);
        return {};
    }();
    holder.give_back(std::move(buffer));
    TRY(std::move(done));
    return read;
}

} // namespace kiv::sync::internal
