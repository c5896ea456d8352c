#include "core/archive/internal/deflate_encoder.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>

#include "core/archive/internal/huffman.h"

namespace kiv::archive::internal {

namespace {

// Deflate's format facts below are those of RFC 1951, section 3.2.
constexpr size_t stored_block_max = 65535;
constexpr size_t probe_size = 64 * 1024;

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
    // The next symbol of a code, or -1 for bits that start no code word.
    int symbol(const HuffmanCode& code) {
        const DecodedSymbol decoded = code.decode(peek(max_code_length));
        skip(decoded.length);
        return decoded.symbol;
    }
    void align_to_byte() { m_bit = (m_bit + 7) & ~uint64_t{7}; }
    uint64_t position() const { return m_bit; }
    bool overrun() const { return m_bit > 8 * static_cast<uint64_t>(m_size); }

private:
    const unsigned char* m_data;
    size_t m_size;
    uint64_t m_bit = 0;
};

// The header reader's view of a cursor: a header that runs past the data is a fault like any
// other, for the walk below only tells whether the data is one whole stream.
class HeaderBits {
public:
    explicit HeaderBits(BitCursor& bits) : m_bits(bits) {}

    static CoreError corrupt(std::string_view what) { return CoreError::io(std::string(what)); }
    Result<uint32_t> take_bits(unsigned count) {
        const uint32_t value = m_bits.take(count);
        if (m_bits.overrun())
            return corrupt("the data ends inside a block header");
        return value;
    }
    Result<int> take_symbol(const HuffmanCode& code) {
        const int symbol = m_bits.symbol(code);
        if (symbol < 0 || m_bits.overrun())
            return corrupt("a code word is not in its table");
        return symbol;
    }

private:
    BitCursor& m_bits;
};

constexpr std::array<uint8_t, 29> length_extra_bits = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint8_t, 30> distance_extra_bits = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct FinalBlock {
    uint64_t header_bit = 0; // where the final block's header (its final-block mark) starts
    uint64_t end_bit = 0;    // just after its end-of-block code
};

// Walks the blocks of a complete deflate stream, decoding its codes without producing any
// output, to find where its final block begins and where it ends; none when the data is not one
// whole stream that fills exactly the bytes given.
std::optional<FinalBlock> locate_final_block(const unsigned char* data, size_t size) {
    BitCursor bits(data, size);
    HuffmanCode dynamic_literals;
    HuffmanCode dynamic_distances;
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
            const HuffmanCode* literals = &fixed_codes().literals;
            const HuffmanCode* distances = &fixed_codes().distances;
            if (type == 2) {
                HeaderBits header(bits);
                if (read_dynamic_codes(header, dynamic_literals, dynamic_distances).is_error())
                    return std::nullopt;
                literals = &dynamic_literals;
                distances = &dynamic_distances;
            } else if (type != 1) {
                return std::nullopt;
            }
            for (;;) {
                const int symbol = bits.symbol(*literals);
                if (symbol < 0 || bits.overrun())
                    return std::nullopt;
                if (symbol < 256)
                    continue;
                if (symbol == 256)
                    break;
                if (symbol > 285)
                    return std::nullopt;
                bits.skip(length_extra_bits[static_cast<size_t>(symbol - 257)]);
                const int distance = bits.symbol(*distances);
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

} // namespace kiv::archive::internal
