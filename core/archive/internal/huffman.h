#pragma once

// The canonical Huffman codes of deflate (RFC 1951, section 3.2), for the Deflate64 decoder and
// for the zip writer's walk over its own deflate output: a code built from its code lengths, a
// symbol decoded from the bits that start it, the fixed codes, and the one reader of a dynamic
// block's header (the code lengths of its two codes, section 3.2.7).

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/base/result.h"

namespace kiv::archive::internal {

inline constexpr unsigned max_code_length = 15;
// Literal/length symbols (286 used, 288 in the fixed code) and distance symbols (30 in deflate,
// 32 in Deflate64; the fixed code has all 32).
inline constexpr size_t max_literal_codes = 288;
inline constexpr size_t max_distance_codes = 32;

// One symbol as a code gives it: the symbol and the length of its code word, or symbol -1 (with
// length max_code_length) for bits that start no code word.
struct DecodedSymbol {
    int symbol = -1;
    unsigned length = max_code_length;
};

// A canonical Huffman code for decoding: code words up to fast_bits long are looked up in one
// table, longer ones are decoded bit by bit from the counts per length (the method of zlib's
// puff.c).
class HuffmanCode {
public:
    // False for lengths that over-subscribe the code; incomplete codes are allowed, as deflate
    // allows a distance code of one symbol (a code word that maps to nothing decodes as none).
    bool build(const uint8_t* lengths, size_t symbol_count);

    // The symbol whose code word starts `bits`: the next max_code_length bits of the stream, the
    // first in the lowest bit, zero where the stream has no more.
    DecodedSymbol decode(uint32_t bits) const {
        if (const uint16_t entry = m_fast[bits & ((1u << fast_bits) - 1)]; entry != 0)
            return {entry & 0x1ff, static_cast<unsigned>(entry >> 9)};
        return decode_slowly(bits);
    }

private:
    static constexpr unsigned fast_bits = 10;
    DecodedSymbol decode_slowly(uint32_t bits) const;

    std::array<uint16_t, 1u << fast_bits> m_fast{}; // symbol, and the code's length above bit 9
    std::array<uint16_t, max_code_length + 1> m_count{};
    std::array<uint16_t, max_literal_codes> m_symbols{};
};

// The fixed literal/length and distance codes of block type 1, built once.
struct FixedCodes {
    HuffmanCode literals;
    HuffmanCode distances;
};
const FixedCodes& fixed_codes();

inline constexpr std::array<uint8_t, 19> code_length_order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                              11, 4,  12, 3, 13, 2, 14, 1, 15};

// Reads a dynamic block's header after its three block bits and builds the block's codes. `Bits`
// reads the stream: `take_bits(count)` gives the next bits as a Result<uint32_t>, `take_symbol(code)`
// the next symbol of a code as a Result<int> (failing for bits that start no code word), and
// `corrupt(what)` words a fault of the header as its CoreError.
template <typename Bits>
Result<void> read_dynamic_codes(Bits& bits, HuffmanCode& literals, HuffmanCode& distances) {
    const unsigned literal_count = TRY(bits.take_bits(5)) + 257;
    const unsigned distance_count = TRY(bits.take_bits(5)) + 1;
    const unsigned code_length_count = TRY(bits.take_bits(4)) + 4;
    if (literal_count > 286)
        return bits.corrupt("too many literal and length codes");

    std::array<uint8_t, max_literal_codes + max_distance_codes> lengths{};
    for (unsigned index = 0; index < code_length_count; ++index)
        lengths[code_length_order[index]] = static_cast<uint8_t>(TRY(bits.take_bits(3)));
    HuffmanCode code_lengths;
    if (!code_lengths.build(lengths.data(), code_length_order.size()))
        return bits.corrupt("the code-length code is over-subscribed");

    const unsigned total = literal_count + distance_count;
    lengths.fill(0);
    for (unsigned index = 0; index < total;) {
        const int symbol = TRY(bits.take_symbol(code_lengths));
        if (symbol < 16) {
            lengths[index++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t repeated = 0;
        unsigned times = 0;
        if (symbol == 16) {
            if (index == 0)
                return bits.corrupt("a repeat has no length before it");
            repeated = lengths[index - 1];
            times = 3 + TRY(bits.take_bits(2));
        } else if (symbol == 17) {
            times = 3 + TRY(bits.take_bits(3));
        } else {
            times = 11 + TRY(bits.take_bits(7));
        }
        if (index + times > total)
            return bits.corrupt("code lengths run past their count");
        while (times-- > 0)
            lengths[index++] = repeated;
    }
    if (lengths[256] == 0)
        return bits.corrupt("the block has no end-of-block code");
    if (!literals.build(lengths.data(), literal_count) ||
        !distances.build(lengths.data() + literal_count, distance_count))
        return bits.corrupt("a code is over-subscribed");
    return {};
}

} // namespace kiv::archive::internal
