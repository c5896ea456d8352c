/*
 * Turns the compressed bytes of a zip entry into plain ones, either streamed or in one call. For
 * streaming, make_decoder picks a decoder by method, and each decode call pulls pieces through
 * CompressedInput::fill, consumes what the library took and returns once there is output. The same
 * CompressedInput has to serve an entry from make_decoder to the last decode, since both move its
 * position. inflate_exactly bypasses all this for deflate data already held whole. Spare inflate
 * states and the libdeflate decompressor are kept per thread, so they need no locking.
 */
#include "core/archive/internal/codecs.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/archive/internal/deflate64.h"
#include "core/archive/zip_reader.h"

namespace kiv::archive::internal {

namespace {

constexpr size_t input_piece_size = 64 * 1024;
// LZMA and xz dictionaries of real archives stay far below this; a hostile header asking for
// gigabytes fails with a memory-limit error instead of being allocated.
constexpr uint64_t lzma_memory_limit = 512ull << 20;

std::string bzip2_error_text(int code) {
    switch (code) {
    case BZ_SEQUENCE_ERROR: return "bzip2 decoder used out of sequence";
    case BZ_PARAM_ERROR: return "bzip2 decoder given an invalid parameter";
    case BZ_MEM_ERROR: return "bzip2 decoder ran out of memory";
    case BZ_DATA_ERROR: return "bzip2 data is corrupt";
    case BZ_DATA_ERROR_MAGIC: return "bzip2 data does not start with the bzip2 signature";
    case BZ_UNEXPECTED_EOF: return "bzip2 data ends early";
    case BZ_CONFIG_ERROR: return "bzip2 library is misconfigured";
    default: return fmt::format("bzip2 error {}", code);
    }
}

std::string lzma_error_text(lzma_ret code) {
    switch (code) {
    case LZMA_MEM_ERROR: return "LZMA decoder ran out of memory";
    case LZMA_MEMLIMIT_ERROR: return "LZMA data needs more memory than allowed";
    case LZMA_FORMAT_ERROR: return "LZMA data has an unknown format";
    case LZMA_OPTIONS_ERROR: return "LZMA data uses unsupported options";
    case LZMA_DATA_ERROR: return "LZMA data is corrupt";
    case LZMA_BUF_ERROR: return "LZMA data ends early";
    case LZMA_PROG_ERROR: return "LZMA decoder used wrongly";
    case LZMA_UNSUPPORTED_CHECK: return "xz data uses an unsupported integrity check";
    default: return fmt::format("LZMA error {}", static_cast<int>(code));
    }
}

std::string zstd_error_text(size_t code) { return fmt::format("Zstandard: {}", ZSTD_getErrorName(code)); }

// Damage found while decoding is an io error; a decoder that cannot be set up is a zip error.
CoreError data_error(std::string text) { return CoreError::io(std::move(text)); }

// The loop zlib, libbzip2 and liblzma are driven by alike: the library is handed the input there
// is and room for `capacity` bytes, takes back what it used, and is asked again, the input
// refilled, until it writes something, ends the stream or fails. With the input used up it is
// asked once more, as it may still hold output; a call that then writes nothing means the entry
// ends early. `step(last)` runs the library once (`last`: no more input will come) and returns
// whether the stream ended, or the error.
template <typename Stream, typename Step>
Result<size_t> run_stream(Stream& stream, CompressedInput& input, unsigned char* out, size_t capacity,
                          bool& finished, Step step) {
    using OutCount = decltype(stream.avail_out);
    using InCount = decltype(stream.avail_in);
    // The libraries disagree on pointer and counter types (zlib and libbzip2 count in unsigned
    // int, liblzma in 64 bits), so the casts take their types from the stream itself.
    stream.next_out = reinterpret_cast<decltype(stream.next_out)>(out);
    // A capacity above the counter's range is cut to its maximum instead of wrapping. The caller
    // then gets fewer bytes than it has room for and calls again.
    stream.avail_out =
        static_cast<OutCount>(std::min<size_t>(capacity, std::numeric_limits<OutCount>::max()));
    const OutCount out_start = stream.avail_out;
    for (;;) {
        // The order matters: fill is asked only when nothing is left over, so more_input is false
        // only once the whole entry has been handed to the library.
        const bool more_input = input.available() > 0 || TRY(input.fill());
        // The const_cast is needed because zlib and libbzip2 declare their input pointer
        // non-const, though they only read through it. The pointer is set anew on every round, as
        // a fill may have moved the data.
        stream.next_in = reinterpret_cast<decltype(stream.next_in)>(const_cast<unsigned char*>(input.data()));
        stream.avail_in =
            static_cast<InCount>(std::min<size_t>(input.available(), std::numeric_limits<InCount>::max()));
        const InCount in_start = stream.avail_in;
        const Result<bool> ended = step(!more_input);
        // Input is consumed by what the library really took. Whatever it left stays in `input` for
        // the next round or the next decode call.
        input.consume(in_start - stream.avail_in);
        if (!ended)
            return ended.error();
        // out_start is taken once before the loop, so this counts everything written during this
        // call, not just in the last round.
        const size_t produced = out_start - stream.avail_out;
        // The end is tested before the output, so the last bytes and `finished` can arrive
        // together. A stream that ends without writing anything returns 0 with `finished` set.
        if (*ended) {
            finished = true;
            return produced;
        }
        if (produced > 0)
            return produced;
        if (!more_input)
            return truncated_data_error();
    }
}

// Copies stored bytes through unchanged.
class StoredDecoder final : public Decoder {
public:
    Result<size_t> decode(CompressedInput& input, unsigned char* out, size_t capacity,
                          bool& finished) override {
        // The end is reported by a call of its own: 10 bytes in memory read with a capacity of 4
        // come back as 4, 4, 2 and then 0 with `finished` set.
        if (input.available() == 0 && !TRY(input.fill())) {
            finished = true;
            return size_t{0};
        }
        const size_t count = std::min(capacity, input.available());
        std::memcpy(out, input.data(), count);
        input.consume(count);
        return count;
    }
};

struct InflateStreamDeleter {
    // inflateEnd frees only the state zlib allocated behind the stream; the z_stream itself came
    // from new.
    void operator()(z_stream* stream) const {
        inflateEnd(stream);
        delete stream;
    }
};
using InflateStream = std::unique_ptr<z_stream, InflateStreamDeleter>;

// Setting up an inflate state allocates its window; a scan opens thousands of entries per
// thread, so each thread keeps a few states and resets them instead.
thread_local std::vector<InflateStream> t_spare_inflaters;
// Caps what one thread holds on to; a fifth state returned to a full list is freed instead.
constexpr size_t spare_inflater_count = 4;

Result<InflateStream> acquire_inflater() {
    if (!t_spare_inflaters.empty()) {
        InflateStream stream = std::move(t_spare_inflaters.back());
        t_spare_inflaters.pop_back();
        // A kept state still holds its last entry's position and window, so it must be reset
        // before use. If the reset fails, the state is freed on leaving the block and a new one is
        // made below.
        if (inflateReset(stream.get()) == Z_OK)
            return stream;
    }
    auto* raw = new z_stream{};
    // Negative window bits select raw deflate, which is how zip stores it: no zlib header and no
    // checksum trailer. With positive bits zlib would reject the first bytes as a bad header.
    const int code = inflateInit2(raw, -MAX_WBITS);
    if (code != Z_OK) {
        delete raw;
        return CoreError::zip(zlib_error_text(code, nullptr));
    }
    return InflateStream(raw);
}

class DeflateDecoder final : public Decoder {
public:
    explicit DeflateDecoder(InflateStream stream) : m_stream(std::move(stream)) {}
    // Hands the state to the list of whichever thread destroys the decoder, even in the middle of
    // a stream, because acquire_inflater resets it. When the list is full, the member's own
    // deleter frees it.
    ~DeflateDecoder() override {
        if (m_stream && t_spare_inflaters.size() < spare_inflater_count)
            t_spare_inflaters.push_back(std::move(m_stream));
    }

    Result<size_t> decode(CompressedInput& input, unsigned char* out, size_t capacity,
                          bool& finished) override {
        z_stream& stream = *m_stream;
        return run_stream(stream, input, out, capacity, finished, [&](bool) -> Result<bool> {
            const int code = inflate(&stream, Z_NO_FLUSH);
            // Z_BUF_ERROR only says that this call could make no progress. It is let through so
            // that run_stream can fetch more input or report truncation.
            if (code != Z_STREAM_END && code != Z_OK && code != Z_BUF_ERROR)
                return data_error(zlib_error_text(code, stream.msg));
            return code == Z_STREAM_END;
        });
    }

private:
    InflateStream m_stream;
};

struct BzipStreamDeleter {
    void operator()(bz_stream* stream) const {
        BZ2_bzDecompressEnd(stream);
        delete stream;
    }
};

class Bzip2Decoder final : public Decoder {
public:
    static Result<std::unique_ptr<Decoder>> create() {
        auto* raw = new bz_stream{};
        // The zeroed stream makes libbzip2 use its default allocators. The two zeros mean no log
        // output and the faster decoding method that takes more memory.
        const int code = BZ2_bzDecompressInit(raw, 0, 0);
        if (code != BZ_OK) {
            delete raw;
            return CoreError::zip(bzip2_error_text(code));
        }
        return std::unique_ptr<Decoder>(new Bzip2Decoder(raw));
    }

    Result<size_t> decode(CompressedInput& input, unsigned char* out, size_t capacity,
                          bool& finished) override {
        bz_stream& stream = *m_stream;
        return run_stream(stream, input, out, capacity, finished, [&](bool) -> Result<bool> {
            const int code = BZ2_bzDecompress(&stream);
            // libbzip2 returns BZ_OK even when it had no input to work on, so a cut-off entry is
            // not seen here but by run_stream, when a call without input writes nothing.
            if (code != BZ_STREAM_END && code != BZ_OK)
                return data_error(bzip2_error_text(code));
            return code == BZ_STREAM_END;
        });
    }

private:
    explicit Bzip2Decoder(bz_stream* stream) : m_stream(stream) {}
    std::unique_ptr<bz_stream, BzipStreamDeleter> m_stream;
};

struct LzmaStreamDeleter {
    void operator()(lzma_stream* stream) const {
        lzma_end(stream);
        delete stream;
    }
};

// Serves both LZMA (method 14, through liblzma's .lzma decoder fed a header we build) and xz.
class LzmaDecoder final : public Decoder {
public:
    static Result<std::unique_ptr<Decoder>> create_xz() {
        // LZMA_STREAM_INIT puts the stream in a state lzma_end accepts, so it can be owned from
        // the start, before the decoder is set up.
        std::unique_ptr<lzma_stream, LzmaStreamDeleter> stream(new lzma_stream(LZMA_STREAM_INIT));
        // Without flags the decoder stops after one xz stream. The empty header passed below makes
        // decode skip its header loop.
        const lzma_ret code = lzma_stream_decoder(stream.get(), lzma_memory_limit, 0);
        if (code != LZMA_OK)
            return CoreError::zip(lzma_error_text(code));
        return std::unique_ptr<Decoder>(new LzmaDecoder(std::move(stream), {}));
    }

    // The zip form of LZMA (APPNOTE.TXT, 5.8.8) starts with a 2-byte encoder version, a 2-byte
    // properties size and the properties; the raw LZMA1 stream follows. liblzma's .lzma
    // decoder wants the 5 property bytes and the 8-byte uncompressed size (all ones: unknown,
    // ended by a marker), so that header is built here and fed in before the stream.
    static Result<std::unique_ptr<Decoder>> create_lzma(uint64_t uncompressed_size, uint16_t flags,
                                                        CompressedInput& input) {
        unsigned char zip_header[4];
        TRY(read_exact(input, zip_header, sizeof zip_header));
        // Only bytes 2 and 3 are used, low byte first, so 05 00 gives 5; the encoder version
        // before them has no effect on decoding.
        const unsigned properties_size = zip_header[2] | (zip_header[3] << 8);
        if (properties_size != 5)
            return CoreError::zip(
                fmt::format("LZMA entry has {} property bytes; 5 are expected", properties_size));
        // 13 is 5 property bytes plus the 8-byte size. Byte 0 packs the coding parameters and
        // passes through unchanged; bytes 1 to 4 are the dictionary size, rewritten below.
        std::vector<unsigned char> header(13);
        TRY(read_exact(input, header.data(), 5));
        uint32_t dictionary = static_cast<uint32_t>(header[1]) | (static_cast<uint32_t>(header[2]) << 8) |
                              (static_cast<uint32_t>(header[3]) << 16) |
                              (static_cast<uint32_t>(header[4]) << 24);
        // No match reaches further back than the entry is long, so a dictionary larger than the
        // entry is never used; shrinking it saves allocating megabytes for small class files.
        const bool end_marker = (flags & 0x0002) != 0;
        // The dictionary never shrinks below 4096 bytes. With 64 MiB declared, an entry of 10,000
        // bytes gets 10,000 and one of 300 bytes gets 4096. The narrowing cast loses nothing, as
        // `needed` is then smaller than a 32-bit value.
        const uint64_t needed = std::max<uint64_t>(uncompressed_size, 4096);
        if (dictionary > needed)
            dictionary = static_cast<uint32_t>(needed);
        for (int index = 0; index < 4; ++index)
            header[1 + index] = static_cast<unsigned char>(dictionary >> (8 * index));
        // Without an end marker the decoder can tell where the stream ends only by its size, so
        // the real size goes in; with one, the size is left unknown.
        const uint64_t declared = end_marker ? UINT64_MAX : uncompressed_size;
        for (int index = 0; index < 8; ++index)
            header[5 + index] = static_cast<unsigned char>(declared >> (8 * index));

        std::unique_ptr<lzma_stream, LzmaStreamDeleter> stream(new lzma_stream(LZMA_STREAM_INIT));
        const lzma_ret code = lzma_alone_decoder(stream.get(), lzma_memory_limit);
        if (code != LZMA_OK)
            return CoreError::zip(lzma_error_text(code));
        return std::unique_ptr<Decoder>(new LzmaDecoder(std::move(stream), std::move(header)));
    }

    Result<size_t> decode(CompressedInput& input, unsigned char* out, size_t capacity,
                          bool& finished) override {
        lzma_stream& stream = *m_stream;
        // The header built for the .lzma decoder goes in before the entry's own bytes; the
        // decoder takes it without writing anything.
        stream.next_out = out;
        stream.avail_out = capacity;
        // The loop can need several calls, so m_header_used records how far the header got. Once
        // it reaches the end, later decode calls skip straight to the entry's data.
        while (m_header_used < m_header.size()) {
            stream.next_in = m_header.data() + m_header_used;
            stream.avail_in = m_header.size() - m_header_used;
            const lzma_ret code = lzma_code(&stream, LZMA_RUN);
            m_header_used = m_header.size() - stream.avail_in;
            if (code != LZMA_OK)
                return data_error(lzma_error_text(code));
        }
        return run_stream(stream, input, out, capacity, finished, [&](bool last) -> Result<bool> {
            // LZMA_FINISH tells liblzma that no input will follow, and it accepts no return to
            // LZMA_RUN afterwards. That holds because fill keeps returning false once the entry is
            // used up.
            const lzma_ret code = lzma_code(&stream, last ? LZMA_FINISH : LZMA_RUN);
            if (code != LZMA_STREAM_END && code != LZMA_OK)
                return data_error(lzma_error_text(code));
            return code == LZMA_STREAM_END;
        });
    }

private:
    LzmaDecoder(std::unique_ptr<lzma_stream, LzmaStreamDeleter> stream, std::vector<unsigned char> header)
        : m_stream(std::move(stream)), m_header(std::move(header)) {}

    // Loops because the wanted bytes may straddle two pieces of input. What it consumes is gone
    // from `input`, so decoding goes on right after the properties.
    static Result<void> read_exact(CompressedInput& input, unsigned char* out, size_t count) {
        while (count > 0) {
            if (input.available() == 0 && !TRY(input.fill()))
                return CoreError::zip("LZMA entry is too short to hold its header");
            const size_t piece = std::min(count, input.available());
            std::memcpy(out, input.data(), piece);
            input.consume(piece);
            out += piece;
            count -= piece;
        }
        return {};
    }

    std::unique_ptr<lzma_stream, LzmaStreamDeleter> m_stream;
    std::vector<unsigned char> m_header;
    size_t m_header_used = 0;
};

struct ZstdStreamDeleter {
    void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

// Has a loop of its own instead of run_stream, because Zstandard describes its buffers by a size
// and a position rather than by moving pointers and remaining counts.
class ZstdDecoder final : public Decoder {
public:
    static Result<std::unique_ptr<Decoder>> create() {
        std::unique_ptr<ZSTD_DStream, ZstdStreamDeleter> stream(ZSTD_createDStream());
        if (!stream)
            return CoreError::zip("Zstandard decoder could not be created");
        // On success this returns a suggested input size, not zero, so only ZSTD_isError can tell
        // failure apart.
        const size_t code = ZSTD_initDStream(stream.get());
        if (ZSTD_isError(code))
            return CoreError::zip(zstd_error_text(code));
        return std::unique_ptr<Decoder>(new ZstdDecoder(std::move(stream)));
    }

    Result<size_t> decode(CompressedInput& input, unsigned char* out, size_t capacity,
                          bool& finished) override {
        ZSTD_outBuffer output{out, capacity, 0};
        for (;;) {
            const bool more_input = input.available() > 0 || TRY(input.fill());
            ZSTD_inBuffer in{input.data(), input.available(), 0};
            // The result is 0 when a frame is fully decoded and written out, an error code, or
            // otherwise a hint of how much input to supply next.
            const size_t code = ZSTD_decompressStream(m_stream.get(), &output, &in);
            input.consume(in.pos);
            if (ZSTD_isError(code))
                return data_error(zstd_error_text(code));
            // A frame that has ended with nothing after it ends the entry; more input starts a
            // further frame, as concatenated Zstandard frames are one stream.
            if (code == 0 && input.exhausted()) {
                finished = true;
                return output.pos;
            }
            // A frame that ends with input left and nothing written, such as a skippable one,
            // falls through here and the loop goes on to the next frame.
            if (output.pos > 0)
                return output.pos;
            if (!more_input)
                return truncated_data_error();
        }
    }

private:
    explicit ZstdDecoder(std::unique_ptr<ZSTD_DStream, ZstdStreamDeleter> stream)
        : m_stream(std::move(stream)) {}
    std::unique_ptr<ZSTD_DStream, ZstdStreamDeleter> m_stream;
};

} // namespace

std::string zlib_error_text(int code, const char* message) {
    // zlib's own message names the exact fault, so it wins over the code. It may be null, as when
    // the state could not be set up.
    if (message != nullptr && *message != '\0')
        return fmt::format("deflate: {}", message);
    switch (code) {
    case Z_STREAM_ERROR: return "deflate stream state is inconsistent";
    case Z_DATA_ERROR: return "deflate data is corrupt";
    case Z_MEM_ERROR: return "deflate ran out of memory";
    case Z_BUF_ERROR: return "deflate data ends early";
    case Z_VERSION_ERROR: return "zlib version does not match its header";
    case Z_NEED_DICT: return "deflate data needs a preset dictionary";
    default: return fmt::format("zlib error {}", code);
    }
}

CoreError truncated_data_error() { return CoreError::io("compressed data ends before its stream does"); }

// The range has to lie inside the source, since for an archive in memory the data pointer is
// formed from it directly.
CompressedInput::CompressedInput(std::shared_ptr<const ByteSource> source, uint64_t offset, uint64_t length)
    : m_source(std::move(source)), m_offset(offset), m_remaining(length) {}

Result<bool> CompressedInput::fill() {
    // Unread bytes must be kept: reading another piece would overwrite them in m_buffer.
    if (m_available > 0)
        return true;
    if (m_remaining == 0)
        return false;
    // In memory the whole entry becomes one piece without copying, so nothing remains and the next
    // fill after it is consumed returns false.
    if (const unsigned char* memory = m_source->memory()) {
        m_data = memory + m_offset;
        m_available = static_cast<size_t>(m_remaining);
        m_offset += m_remaining;
        m_remaining = 0;
        return true;
    }
    // An entry of 150,000 bytes in a file arrives as pieces of 65,536, 65,536 and 18,928 bytes.
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(m_remaining, input_piece_size));
    // The buffer takes the size of the first piece, which is the largest, so a small entry
    // allocates only its own length.
    if (m_buffer.size() < piece)
        m_buffer.resize(piece);
    // The position moves only after a successful read, so a failed one leaves the input as it was.
    TRY(m_source->read_at(m_offset, m_buffer.data(), piece));
    m_offset += piece;
    m_remaining -= piece;
    m_data = m_buffer.data();
    m_available = piece;
    return true;
}

namespace {

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* decompressor) const {
        libdeflate_free_decompressor(decompressor);
    }
};

// One decompressor per thread, made on first use: it is a few kilobytes of tables that every
// call resets itself.
libdeflate_decompressor* thread_decompressor() {
    // If the allocation fails, the null stays for the life of the thread and inflate_exactly
    // returns false each time.
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
        libdeflate_alloc_decompressor());
    return decompressor.get();
}

} // namespace

bool inflate_exactly(const unsigned char* input, size_t input_size, unsigned char* out, size_t out_size) {
    libdeflate_decompressor* decompressor = thread_decompressor();
    // Passing `produced` lets libdeflate succeed with less output than there is room for, hence
    // the comparison: 90 bytes inflated into room for 100 give false. The result doesn't say
    // whether damage, size or memory was the cause.
    size_t produced = 0;
    return decompressor != nullptr &&
           libdeflate_deflate_decompress(decompressor, input, input_size, out, out_size, &produced) ==
               LIBDEFLATE_SUCCESS &&
           produced == out_size;
}

uint32_t crc32_of(const unsigned char* bytes, size_t size, uint32_t crc) {
    // libdeflate answers a null buffer with the starting CRC, so an empty piece without a buffer
    // would lose the running value.
    return size == 0 ? crc : libdeflate_crc32(crc, bytes, size);
}

// Has to list the same methods as the switch in make_decoder; a new method needs a case in both.
bool method_supported(uint16_t method_id) {
    switch (method_id) {
    case method::stored:
    case method::deflate:
    case method::deflate64:
    case method::bzip2:
    case method::lzma:
    case method::zstd:
    case method::zstd_legacy:
    case method::xz: return true;
    default: return false;
    }
}

// Only LZMA uses the size, the flags and the input here; the other decoders leave `input` at the
// entry's first byte.
Result<std::unique_ptr<Decoder>> make_decoder(uint16_t method_id, uint64_t uncompressed_size, uint16_t flags,
                                              CompressedInput& input) {
    switch (method_id) {
    case method::stored: return std::unique_ptr<Decoder>(new StoredDecoder);
    case method::deflate: {
        auto stream = TRY(acquire_inflater());
        return std::unique_ptr<Decoder>(new DeflateDecoder(std::move(stream)));
    }
    case method::deflate64: return make_deflate64_decoder();
    case method::bzip2: return Bzip2Decoder::create();
    case method::lzma: return LzmaDecoder::create_lzma(uncompressed_size, flags, input);
    case method::zstd:
    case method::zstd_legacy: return ZstdDecoder::create();
    case method::xz: return LzmaDecoder::create_xz();
    default: return CoreError::zip(fmt::format("compression method {} is not supported", method_id));
    }
}

} // namespace kiv::archive::internal
