#include "core/archive/internal/codecs.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>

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

CoreError data_error(std::string text) { return CoreError::io(std::move(text)); }

// Copies stored bytes through unchanged.
class StoredDecoder final : public Decoder {
public:
    Result<size_t> decode(CompressedInput& input, unsigned char* out, size_t capacity,
                          bool& finished) override {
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
    void operator()(z_stream* stream) const {
        inflateEnd(stream);
        delete stream;
    }
};
using InflateStream = std::unique_ptr<z_stream, InflateStreamDeleter>;

// Setting up an inflate state allocates its window; a scan opens thousands of entries per
// thread, so each thread keeps a few states and resets them instead.
thread_local std::vector<InflateStream> t_spare_inflaters;
constexpr size_t spare_inflater_count = 4;

Result<InflateStream> acquire_inflater() {
    if (!t_spare_inflaters.empty()) {
        InflateStream stream = std::move(t_spare_inflaters.back());
        t_spare_inflaters.pop_back();
        if (inflateReset(stream.get()) == Z_OK)
            return stream;
    }
    auto* raw = new z_stream{};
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
    ~DeflateDecoder() override {
        if (m_stream && t_spare_inflaters.size() < spare_inflater_count)
            t_spare_inflaters.push_back(std::move(m_stream));
    }

    Result<size_t> decode(CompressedInput& input, unsigned char* out, size_t capacity,
                          bool& finished) override {
        z_stream& stream = *m_stream;
        stream.next_out = out;
        stream.avail_out = static_cast<uInt>(std::min<size_t>(capacity, UINT_MAX));
        const uInt out_start = stream.avail_out;
        for (;;) {
            // With the input used up the library may still hold output, so it is asked once more.
            const bool more_input = input.available() > 0 || TRY(input.fill());
            stream.next_in = const_cast<Bytef*>(input.data());
            stream.avail_in = static_cast<uInt>(std::min<size_t>(input.available(), UINT_MAX));
            const uInt in_start = stream.avail_in;
            const int code = inflate(&stream, Z_NO_FLUSH);
            input.consume(in_start - stream.avail_in);
            const size_t produced = out_start - stream.avail_out;
            if (code == Z_STREAM_END) {
                finished = true;
                return produced;
            }
            if (code != Z_OK && code != Z_BUF_ERROR)
                return data_error(zlib_error_text(code, stream.msg));
            if (produced > 0)
                return produced;
            if (!more_input)
                return truncated_data_error();
        }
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
        stream.next_out = reinterpret_cast<char*>(out);
        stream.avail_out = static_cast<unsigned>(std::min<size_t>(capacity, UINT_MAX));
        const unsigned out_start = stream.avail_out;
        for (;;) {
            const bool more_input = input.available() > 0 || TRY(input.fill());
            stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(input.data()));
            stream.avail_in = static_cast<unsigned>(std::min<size_t>(input.available(), UINT_MAX));
            const unsigned in_start = stream.avail_in;
            const int code = BZ2_bzDecompress(&stream);
            input.consume(in_start - stream.avail_in);
            const size_t produced = out_start - stream.avail_out;
            if (code == BZ_STREAM_END) {
                finished = true;
                return produced;
            }
            if (code != BZ_OK)
                return data_error(bzip2_error_text(code));
            if (produced > 0)
                return produced;
            if (!more_input)
                return truncated_data_error();
        }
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
        std::unique_ptr<lzma_stream, LzmaStreamDeleter> stream(new lzma_stream(LZMA_STREAM_INIT));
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
        const unsigned properties_size = zip_header[2] | (zip_header[3] << 8);
        if (properties_size != 5)
            return CoreError::zip(
                fmt::format("LZMA entry has {} property bytes; 5 are expected", properties_size));
        std::vector<unsigned char> header(13);
        TRY(read_exact(input, header.data(), 5));
        uint32_t dictionary = static_cast<uint32_t>(header[1]) | (static_cast<uint32_t>(header[2]) << 8) |
                              (static_cast<uint32_t>(header[3]) << 16) |
                              (static_cast<uint32_t>(header[4]) << 24);
        // No match reaches further back than the entry is long, so a dictionary larger than the
        // entry is never used; shrinking it saves allocating megabytes for small class files.
        const bool end_marker = (flags & 0x0002) != 0;
        const uint64_t needed = std::max<uint64_t>(uncompressed_size, 4096);
        if (dictionary > needed)
            dictionary = static_cast<uint32_t>(needed);
        for (int index = 0; index < 4; ++index)
            header[1 + index] = static_cast<unsigned char>(dictionary >> (8 * index));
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
        stream.next_out = out;
        stream.avail_out = capacity;
        for (;;) {
            lzma_action action = LZMA_RUN;
            const bool from_header = m_header_used < m_header.size();
            if (from_header) {
                stream.next_in = m_header.data() + m_header_used;
                stream.avail_in = m_header.size() - m_header_used;
            } else {
                if (input.available() == 0 && !TRY(input.fill()))
                    action = LZMA_FINISH;
                stream.next_in = input.data();
                stream.avail_in = input.available();
            }
            const size_t in_start = stream.avail_in;
            const lzma_ret code = lzma_code(&stream, action);
            const size_t consumed = in_start - stream.avail_in;
            if (from_header)
                m_header_used += consumed;
            else
                input.consume(consumed);
            const size_t produced = capacity - stream.avail_out;
            if (code == LZMA_STREAM_END) {
                finished = true;
                return produced;
            }
            if (code != LZMA_OK)
                return data_error(lzma_error_text(code));
            if (produced > 0)
                return produced;
            if (action == LZMA_FINISH)
                return truncated_data_error();
        }
    }

private:
    LzmaDecoder(std::unique_ptr<lzma_stream, LzmaStreamDeleter> stream, std::vector<unsigned char> header)
        : m_stream(std::move(stream)), m_header(std::move(header)) {}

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

class ZstdDecoder final : public Decoder {
public:
    static Result<std::unique_ptr<Decoder>> create() {
        std::unique_ptr<ZSTD_DStream, ZstdStreamDeleter> stream(ZSTD_createDStream());
        if (!stream)
            return CoreError::zip("Zstandard decoder could not be created");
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

CompressedInput::CompressedInput(std::shared_ptr<const ByteSource> source, uint64_t offset, uint64_t length)
    : m_source(std::move(source)), m_offset(offset), m_remaining(length) {}

Result<bool> CompressedInput::fill() {
    if (m_available > 0)
        return true;
    if (m_remaining == 0)
        return false;
    if (const unsigned char* memory = m_source->memory()) {
        m_data = memory + m_offset;
        m_available = static_cast<size_t>(m_remaining);
        m_offset += m_remaining;
        m_remaining = 0;
        return true;
    }
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(m_remaining, input_piece_size));
    if (m_buffer.size() < piece)
        m_buffer.resize(piece);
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
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
        libdeflate_alloc_decompressor());
    return decompressor.get();
}

} // namespace

bool inflate_exactly(const unsigned char* input, size_t input_size, unsigned char* out, size_t out_size) {
    libdeflate_decompressor* decompressor = thread_decompressor();
    size_t produced = 0;
    return decompressor != nullptr &&
           libdeflate_deflate_decompress(decompressor, input, input_size, out, out_size, &produced) ==
               LIBDEFLATE_SUCCESS &&
           produced == out_size;
}

uint32_t crc32_of(const unsigned char* bytes, size_t size) {
    return size == 0 ? 0 : libdeflate_crc32(0, bytes, size);
}

namespace {

// Deflate's format facts below are those of RFC 1951, section 3.2.
constexpr size_t stored_block_max = 65535;
constexpr size_t probe_size = 64 * 1024;
constexpr unsigned fast_bits = 10;
constexpr unsigned max_code_length = 15;

// Reads a deflate stream's bits, least significant first, at any bit position; bits past the end
// read as zero and overrun() tells that they were used.
class BitCursor {
public:
    BitCursor(const unsigned char* data, size_t size) : m_data(data), m_size(size) {}

    uint32_t peek(unsigned count) const {
        const size_t byte = static_cast<size_t>(m_bit >> 3);
        uint64_t word = 0;
        if (byte + 8 <= m_size) {
            std::memcpy(&word, m_data + byte, 8);
            if constexpr (std::endian::native == std::endian::big)
                word = __builtin_bswap64(word);
        } else {
            for (size_t index = 0; index < 8 && byte + index < m_size; ++index)
                word |= static_cast<uint64_t>(m_data[byte + index]) << (8 * index);
        }
        return static_cast<uint32_t>((word >> (m_bit & 7)) & ((uint64_t{1} << count) - 1));
    }
    void skip(unsigned count) { m_bit += count; }
    uint32_t take(unsigned count) {
        const uint32_t value = peek(count);
        skip(count);
        return value;
    }
    void align_to_byte() { m_bit = (m_bit + 7) & ~uint64_t{7}; }
    uint64_t position() const { return m_bit; }
    bool overrun() const { return m_bit > 8 * static_cast<uint64_t>(m_size); }

private:
    const unsigned char* m_data;
    size_t m_size;
    uint64_t m_bit = 0;
};

// A canonical Huffman code for decoding: codes up to fast_bits long are looked up in one table
// (symbol, and length above bit 9), longer ones are decoded bit by bit from the counts.
class HuffmanCode {
public:
    // False for lengths that over-subscribe the code; incomplete codes are allowed, as deflate
    // allows a distance code of one symbol.
    bool build(const uint8_t* lengths, size_t symbol_count) {
        m_count.fill(0);
        m_fast.fill(0);
        for (size_t symbol = 0; symbol < symbol_count; ++symbol)
            ++m_count[lengths[symbol]];
        m_count[0] = 0;
        int left = 1;
        for (unsigned length = 1; length <= max_code_length; ++length) {
            left = (left << 1) - m_count[length];
            if (left < 0)
                return false;
        }
        std::array<uint16_t, max_code_length + 2> offsets{};
        for (unsigned length = 1; length <= max_code_length; ++length)
            offsets[length + 1] = static_cast<uint16_t>(offsets[length] + m_count[length]);
        std::array<uint32_t, max_code_length + 1> next_code{};
        uint32_t code = 0;
        for (unsigned length = 1; length <= max_code_length; ++length) {
            code = (code + m_count[length - 1]) << 1;
            next_code[length] = code;
        }
        for (size_t symbol = 0; symbol < symbol_count; ++symbol) {
            const unsigned length = lengths[symbol];
            if (length == 0)
                continue;
            m_symbols[offsets[length]++] = static_cast<uint16_t>(symbol);
            const uint32_t assigned = next_code[length]++;
            if (length > fast_bits)
                continue;
            uint32_t reversed = 0;
            for (unsigned bit = 0; bit < length; ++bit)
                reversed |= ((assigned >> bit) & 1) << (length - 1 - bit);
            const auto entry = static_cast<uint16_t>(symbol | (length << 9));
            for (uint32_t index = reversed; index < (1u << fast_bits); index += 1u << length)
                m_fast[index] = entry;
        }
        return true;
    }

    // The next symbol, or -1 for bits that are no code.
    int decode(BitCursor& bits) const {
        if (const uint16_t entry = m_fast[bits.peek(fast_bits)]; entry != 0) {
            bits.skip(entry >> 9);
            return entry & 0x1ff;
        }
        int code = 0;
        int first = 0;
        int index = 0;
        for (unsigned length = 1; length <= max_code_length; ++length) {
            code |= static_cast<int>(bits.take(1));
            const int count = m_count[length];
            if (code - count < first)
                return m_symbols[static_cast<size_t>(index + (code - first))];
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

private:
    std::array<uint16_t, 1u << fast_bits> m_fast{};
    std::array<uint16_t, max_code_length + 1> m_count{};
    std::array<uint16_t, 288> m_symbols{};
};

constexpr std::array<uint8_t, 29> length_extra_bits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint8_t, 30> distance_extra_bits = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<uint8_t, 19> code_length_order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

bool read_dynamic_codes(BitCursor& bits, HuffmanCode& literals, HuffmanCode& distances) {
    const unsigned literal_count = bits.take(5) + 257;
    const unsigned distance_count = bits.take(5) + 1;
    const unsigned length_code_count = bits.take(4) + 4;
    std::array<uint8_t, 19> length_lengths{};
    for (unsigned index = 0; index < length_code_count; ++index)
        length_lengths[code_length_order[index]] = static_cast<uint8_t>(bits.take(3));
    HuffmanCode length_code;
    if (!length_code.build(length_lengths.data(), length_lengths.size()))
        return false;
    std::array<uint8_t, 288 + 32> lengths{};
    const unsigned total = literal_count + distance_count;
    for (unsigned index = 0; index < total;) {
        const int symbol = length_code.decode(bits);
        if (symbol < 0 || bits.overrun())
            return false;
        if (symbol < 16) {
            lengths[index++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t repeated = 0;
        unsigned times = 0;
        if (symbol == 16) {
            if (index == 0)
                return false;
            repeated = lengths[index - 1];
            times = 3 + bits.take(2);
        } else if (symbol == 17) {
            times = 3 + bits.take(3);
        } else {
            times = 11 + bits.take(7);
        }
        if (index + times > total)
            return false;
        for (unsigned count = 0; count < times; ++count)
            lengths[index++] = repeated;
    }
    return literals.build(lengths.data(), literal_count) &&
           distances.build(lengths.data() + literal_count, distance_count);
}

struct FinalBlock {
    uint64_t header_bit = 0; // where the final block's header (its final-block mark) starts
    uint64_t end_bit = 0;    // just after its end-of-block code
};

// Walks the blocks of a complete deflate stream, decoding its codes without producing any
// output, to find where its final block begins and where it ends; none when the data is not one
// whole stream that fills exactly the bytes given.
std::optional<FinalBlock> locate_final_block(const unsigned char* data, size_t size) {
    BitCursor bits(data, size);
    HuffmanCode literals;
    HuffmanCode distances;
    for (;;) {
        const uint64_t header_bit = bits.position();
        const bool final_block = bits.take(1) == 1;
        const uint32_t type = bits.take(2);
        if (type == 0) {
            bits.align_to_byte();
            const uint32_t length = bits.take(16);
            const uint32_t complement = bits.take(16);
            if ((length ^ complement) != 0xffff)
                return std::nullopt;
            bits.skip(8 * length);
        } else {
            if (type == 1) {
                std::array<uint8_t, 288 + 32> lengths{};
                std::fill(lengths.begin(), lengths.begin() + 144, 8);
                std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
                std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
                std::fill(lengths.begin() + 280, lengths.begin() + 288, 8);
                std::fill(lengths.begin() + 288, lengths.end(), 5);
                literals.build(lengths.data(), 288);
                distances.build(lengths.data() + 288, 30);
            } else if (type != 2 || !read_dynamic_codes(bits, literals, distances)) {
                return std::nullopt;
            }
            for (;;) {
                const int symbol = literals.decode(bits);
                if (symbol < 0 || bits.overrun())
                    return std::nullopt;
                if (symbol < 256)
                    continue;
                if (symbol == 256)
                    break;
                if (symbol > 285)
                    return std::nullopt;
                bits.skip(length_extra_bits[static_cast<size_t>(symbol - 257)]);
                const int distance = distances.decode(bits);
                if (distance < 0 || distance > 29)
                    return std::nullopt;
                bits.skip(distance_extra_bits[static_cast<size_t>(distance)]);
            }
        }
        if (bits.overrun())
            return std::nullopt;
        if (final_block) {
            if ((bits.position() + 7) / 8 != size)
                return std::nullopt;
            return FinalBlock{header_bit, bits.position()};
        }
    }
}

void append_stored_blocks(std::string& out, const unsigned char* bytes, size_t size, FinalPiece final_piece) {
    // Each stored block starts on a byte boundary: a header byte holding only the final-block
    // mark (type 00, the rest padding), the length and its complement, then the bytes.
    do {
        const size_t length = std::min(size, stored_block_max);
        const bool final_block = final_piece == FinalPiece::Yes && length == size;
        out.push_back(final_block ? 1 : 0);
        out.push_back(static_cast<char>(length & 0xff));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(~length & 0xff));
        out.push_back(static_cast<char>((~length >> 8) & 0xff));
        out.append(reinterpret_cast<const char*>(bytes), length);
        bytes += length;
        size -= length;
    } while (size > 0);
}

std::string stored_piece(const unsigned char* bytes, size_t size, FinalPiece final_piece) {
    std::string out;
    out.reserve(size + 5 * (size / stored_block_max + 1));
    append_stored_blocks(out, bytes, size, final_piece);
    return out;
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

// One compressor per thread and level, made on first use: its tables are large enough (about a
// megabyte at the fast levels) that they are not made again for every piece.
libdeflate_compressor* thread_compressor(int level) {
    thread_local int made_level = -1;
    thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
    if (made_level != level) {
        compressor.reset(libdeflate_alloc_compressor(level));
        made_level = level;
    }
    return compressor.get();
}

// Whether deflate output of `produced` bytes for `size` input bytes is worth more than storing.
bool shrinks_enough(size_t produced, size_t size) { return produced != 0 && produced < size - size / 32; }

} // namespace

std::string encode_deflate_piece(const unsigned char* bytes, size_t size, int level, FinalPiece final_piece) {
    libdeflate_compressor* compressor = level > 0 && size > 0 ? thread_compressor(level) : nullptr;
    if (compressor == nullptr)
        return stored_piece(bytes, size, final_piece);
    std::string out(libdeflate_deflate_compress_bound(compressor, size) + 8, '\0');
    // Data that is compressed already (the jars of a pack) does not shrink; a first block shows
    // that for a sixteenth of the cost of deflating the whole piece.
    if (size > probe_size &&
        !shrinks_enough(libdeflate_deflate_compress(compressor, bytes, probe_size, out.data(), out.size()),
                        probe_size))
        return stored_piece(bytes, size, final_piece);
    const size_t produced = libdeflate_deflate_compress(compressor, bytes, size, out.data(), out.size());
    if (!shrinks_enough(produced, size))
        return stored_piece(bytes, size, final_piece);
    out.resize(produced);
    if (final_piece == FinalPiece::Yes)
        return out;

    // libdeflate writes whole streams only, so its final block is made an ordinary one and the
    // piece ends with an empty stored block, which brings it to a byte boundary (the marker that
    // zlib's sync flush writes): three zero header bits from the end of the last block on, zero
    // padding, then the length 0 and its complement.
    const std::optional<FinalBlock> final_block =
        locate_final_block(reinterpret_cast<const unsigned char*>(out.data()), out.size());
    if (!final_block)
        return stored_piece(bytes, size, final_piece);
    auto* written = reinterpret_cast<unsigned char*>(out.data());
    written[final_block->header_bit >> 3] &=
        static_cast<unsigned char>(~(1u << (final_block->header_bit & 7)));
    if (const unsigned used = static_cast<unsigned>(final_block->end_bit & 7); used != 0)
        written[out.size() - 1] &= static_cast<unsigned char>((1u << used) - 1);
    if (out.size() * 8 - final_block->end_bit < 3)
        out.push_back('\0');
    out.append("\x00\x00\xff\xff", 4);
    return out;
}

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
