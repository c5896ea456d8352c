/*
 * Turns a list of code lengths into decoding tables, and decodes the code words that the fast
 * table does not hold. build() fills the counts per length, the symbols sorted by length and then
 * by value, and the fast table. decode() in the header tries that table first and falls back to
 * decode_slowly(), which needs only the counts and the sorted symbols. A code must therefore have
 * been built successfully before it decodes anything.
 */
#include "core/archive/internal/huffman.h"

#include <algorithm>

namespace kiv::archive::internal {

bool HuffmanCode::build(const uint8_t* lengths, size_t symbol_count) {
    m_count.fill(0);
    m_fast.fill(0);
    for (size_t symbol = 0; symbol < symbol_count; ++symbol)
        ++m_count[lengths[symbol]];
    // Length 0 marks an unused symbol; counting those would shift the first code word of length 1.
    m_count[0] = 0;
    // Code words still free at each length: lengths 1, 1, 1 give 2 - 3 = -1, so they are refused.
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
        // Lengths 2, 1, 3, 3 give the first words 0, 10 and 110 for lengths 1, 2 and 3.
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
        // Deflate sends a code word's first bit first, so the table is indexed by the reversed word.
        uint32_t reversed = 0;
        for (unsigned bit = 0; bit < length; ++bit)
            reversed |= ((assigned >> bit) & 1) << (length - 1 - bit);
        // The length is at least 1, so an entry is never 0, which decode() takes as a miss.
        const auto entry = static_cast<uint16_t>(symbol | (length << 9));
        // The bits above the word may be anything, so a 3-bit word fills 128 of the 1024 entries.
        for (uint32_t index = reversed; index < (1u << fast_bits); index += 1u << length)
            m_fast[index] = entry;
    }
    return true;
}

DecodedSymbol HuffmanCode::decode_slowly(uint32_t bits) const {
    int code = 0;
    int first = 0;
    int index = 0;
    for (unsigned length = 1; length <= max_code_length; ++length) {
        code |= static_cast<int>((bits >> (length - 1)) & 1);
        const int count = m_count[length];
        // `first` is the first word of this length and `index` the place of its symbol in
        // m_symbols. With lengths 2, 1, 3, 3, the bits 1, 0 reach code 2, first 2 and index 1,
        // which is symbol 0.
        if (code - count < first)
            return {m_symbols[static_cast<size_t>(index + (code - first))], length};
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return {};
}

const FixedCodes& fixed_codes() {
    static const FixedCodes codes = [] {
        FixedCodes built;
        std::array<uint8_t, max_literal_codes> lengths{};
        std::fill(lengths.begin(), lengths.begin() + 144, 8);
        std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
        std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
        std::fill(lengths.begin() + 280, lengths.end(), 8);
        built.literals.build(lengths.data(), max_literal_codes);
        std::fill(lengths.begin(), lengths.begin() + max_distance_codes, 5);
        built.distances.build(lengths.data(), max_distance_codes);
        return built;
    }();
    return codes;
}

} // namespace kiv::archive::internal
