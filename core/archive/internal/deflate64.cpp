#include "core/archive/internal/deflate64.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace kiv::archive::internal {

namespace {

constexpr int max_code_bits = 15;
constexpr size_t window_size = 65536;
constexpr size_t window_mask = window_size - 1;
constexpr int max_literal_codes = 288;
constexpr int max_distance_codes = 32;

constexpr std::array<uint16_t, 29> length_base = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<uint8_t, 29> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<uint32_t, 32> distance_base = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<uint8_t, 32> distance_extra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<uint8_t, 19> code_length_order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

CoreError corrupt(std::string_view what) {
    return CoreError::io(fmt::format("Deflate64 data is corrupt: {}", what));
}

// A canonical Huffman code kept as counts per length and symbols in code order, decoded one bit
// at a time (the method of zlib's puff.c). Deflate64 entries are rare, so clarity wins here.
struct Huffman {
    std::array<uint16_t, max_code_bits + 1> count{};
    std::array<uint16_t, max_literal_codes> symbol{};

    // False when the lengths describe more codes than bits allow. Incomplete codes are accepted;
    // a code word that maps to nothing fails when it is met.
    bool build(const uint8_t* lengths, int symbols) {
        count.fill(0);
        for (int index = 0; index < symbols; ++index)
            ++count[lengths[index]];
        int left = 1;
        for (int length = 1; length <= max_code_bits; ++length) {
            left = (left << 1) - count[length];
            if (left < 0)
                return false;
        }
        std::array<uint16_t, max_code_bits + 1> offsets{};
        for (int length = 1; length < max_code_bits; ++length)
            offsets[length + 1] = static_cast<uint16_t>(offsets[length] + count[length]);
        for (int index = 0; index < symbols; ++index)
            if (lengths[index] != 0)
                symbol[offsets[lengths[index]]++] = static_cast<uint16_t>(index);
        count[0] = 0;
        return true;
    }
};

struct FixedCodes {
    Huffman literals;
    Huffman distances;
    FixedCodes() {
        uint8_t lengths[max_literal_codes];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        literals.build(lengths, max_literal_codes);
        std::fill(lengths, lengths + max_distance_codes, 5);
        distances.build(lengths, max_distance_codes);
    }
};

const FixedCodes& fixed_codes() {
    static const FixedCodes codes;
    return codes;
}

class Deflate64Decoder final : public Decoder {
public:
    Deflate64Decoder() : m_window(window_size) {}

    Result<size_t> decode(CompressedInput& input, unsigned char* out, size_t capacity,
                          bool& finished) override {
        m_input = &input;
        size_t produced = 0;
        while (produced < capacity) {
            if (m_copy_length > 0) {
                const size_t count = std::min<size_t>(m_copy_length, capacity - produced);
                for (size_t step = 0; step < count; ++step)
                    out[produced++] = emit(m_window[(m_window_position - m_copy_distance) & window_mask]);
                m_copy_length -= static_cast<uint32_t>(count);
                continue;
            }
            switch (m_state) {
            case State::Done: finished = true; return produced;
            case State::BlockHeader: TRY(start_block()); break;
            case State::Stored: produced += TRY(copy_stored(out + produced, capacity - produced)); break;
            case State::Compressed: {
                const int symbol = TRY(decode_symbol(*m_literals));
                if (symbol < 256) {
                    out[produced++] = emit(static_cast<unsigned char>(symbol));
                } else if (symbol == 256) {
                    m_state = m_last_block ? State::Done : State::BlockHeader;
                } else {
                    TRY(start_copy(symbol - 257));
                }
                break;
            }
            }
        }
        return produced;
    }

private:
    enum class State { BlockHeader, Stored, Compressed, Done };

    unsigned char emit(unsigned char byte) {
        m_window[m_window_position] = byte;
        m_window_position = (m_window_position + 1) & window_mask;
        ++m_total_out;
        return byte;
    }

    // Loads whole bytes into the bit buffer until it holds `wanted` bits or the input ends.
    Result<void> load_bits(int wanted) {
        while (m_bit_count < wanted) {
            if (m_input->available() == 0 && !TRY(m_input->fill()))
                return {};
            while (m_bit_count <= 56 && m_input->available() > 0) {
                m_bits |= static_cast<uint64_t>(*m_input->data()) << m_bit_count;
                m_input->consume(1);
                m_bit_count += 8;
            }
        }
        return {};
    }

    Result<uint32_t> bits(int count) {
        TRY(load_bits(count));
        if (m_bit_count < count)
            return truncated_data_error();
        const uint32_t value = static_cast<uint32_t>(m_bits & ((uint64_t{1} << count) - 1));
        m_bits >>= count;
        m_bit_count -= count;
        return value;
    }

    Result<int> decode_symbol(const Huffman& code) {
        TRY(load_bits(max_code_bits));
        int word = 0;
        int first = 0;
        int index = 0;
        for (int length = 1; length <= max_code_bits; ++length) {
            if (m_bit_count == 0)
                return truncated_data_error();
            word |= static_cast<int>(m_bits & 1);
            m_bits >>= 1;
            --m_bit_count;
            const int count = code.count[length];
            if (word - count < first)
                return static_cast<int>(code.symbol[index + (word - first)]);
            index += count;
            first = (first + count) << 1;
            word <<= 1;
        }
        return corrupt("a code word is not in its table");
    }

    Result<void> start_block() {
        const uint32_t header = TRY(bits(3));
        m_last_block = (header & 1) != 0;
        switch (header >> 1) {
        case 0: {
            // A stored block starts at the next byte boundary with its length and the length's complement.
            m_bits >>= m_bit_count % 8;
            m_bit_count -= m_bit_count % 8;
            const uint32_t length = TRY(bits(16));
            const uint32_t complement = TRY(bits(16));
            if (length != (~complement & 0xffff))
                return corrupt("a stored block's length does not match its complement");
            m_stored_left = length;
            m_state = State::Stored;
            return {};
        }
        case 1:
            m_literals = &fixed_codes().literals;
            m_distances = &fixed_codes().distances;
            m_state = State::Compressed;
            return {};
        case 2:
            TRY(read_dynamic_codes());
            m_literals = &m_dynamic_literals;
            m_distances = &m_dynamic_distances;
            m_state = State::Compressed;
            return {};
        default: return corrupt("block type 3 does not exist");
        }
    }

    Result<size_t> copy_stored(unsigned char* out, size_t capacity) {
        if (m_stored_left == 0) {
            m_state = m_last_block ? State::Done : State::BlockHeader;
            return size_t{0};
        }
        // Bytes already taken into the bit buffer come first.
        if (m_bit_count >= 8) {
            out[0] = emit(static_cast<unsigned char>(TRY(bits(8))));
            --m_stored_left;
            return size_t{1};
        }
        if (m_input->available() == 0 && !TRY(m_input->fill()))
            return truncated_data_error();
        const size_t count = std::min({static_cast<size_t>(m_stored_left), capacity, m_input->available()});
        const unsigned char* source = m_input->data();
        for (size_t index = 0; index < count; ++index)
            out[index] = emit(source[index]);
        m_input->consume(count);
        m_stored_left -= static_cast<uint32_t>(count);
        return count;
    }

    Result<void> start_copy(int length_symbol) {
        if (length_symbol >= static_cast<int>(length_base.size()))
            return corrupt("a length symbol is out of range");
        m_copy_length = length_base[length_symbol] + TRY(bits(length_extra[length_symbol]));
        const int distance_symbol = TRY(decode_symbol(*m_distances));
        if (distance_symbol >= max_distance_codes)
            return corrupt("a distance symbol is out of range");
        m_copy_distance = distance_base[distance_symbol] + TRY(bits(distance_extra[distance_symbol]));
        if (m_copy_distance > m_total_out)
            return corrupt("a distance reaches before the start of the data");
        return {};
    }

    Result<void> read_dynamic_codes() {
        const int literal_count = static_cast<int>(TRY(bits(5))) + 257;
        const int distance_count = static_cast<int>(TRY(bits(5))) + 1;
        const int code_length_count = static_cast<int>(TRY(bits(4))) + 4;
        if (literal_count > 286)
            return corrupt("too many literal and length codes");

        uint8_t lengths[max_literal_codes + max_distance_codes] = {};
        for (int index = 0; index < code_length_count; ++index)
            lengths[code_length_order[index]] = static_cast<uint8_t>(TRY(bits(3)));
        Huffman code_lengths;
        if (!code_lengths.build(lengths, 19))
            return corrupt("the code-length code is over-subscribed");

        const int total = literal_count + distance_count;
        std::memset(lengths, 0, sizeof lengths);
        for (int index = 0; index < total;) {
            const int symbol = TRY(decode_symbol(code_lengths));
            if (symbol < 16) {
                lengths[index++] = static_cast<uint8_t>(symbol);
                continue;
            }
            uint8_t repeated = 0;
            int times = 0;
            if (symbol == 16) {
                if (index == 0)
                    return corrupt("a repeat has no length before it");
                repeated = lengths[index - 1];
                times = 3 + static_cast<int>(TRY(bits(2)));
            } else if (symbol == 17) {
                times = 3 + static_cast<int>(TRY(bits(3)));
            } else {
                times = 11 + static_cast<int>(TRY(bits(7)));
            }
            if (index + times > total)
                return corrupt("code lengths run past their count");
            while (times-- > 0)
                lengths[index++] = repeated;
        }
        if (lengths[256] == 0)
            return corrupt("the block has no end-of-block code");
        if (!m_dynamic_literals.build(lengths, literal_count) ||
            !m_dynamic_distances.build(lengths + literal_count, distance_count))
            return corrupt("a code is over-subscribed");
        return {};
    }

    std::vector<unsigned char> m_window;
    size_t m_window_position = 0;
    uint64_t m_total_out = 0;
    uint64_t m_bits = 0;
    int m_bit_count = 0;
    State m_state = State::BlockHeader;
    bool m_last_block = false;
    uint32_t m_stored_left = 0;
    uint32_t m_copy_length = 0;
    uint32_t m_copy_distance = 0;
    const Huffman* m_literals = nullptr;
    const Huffman* m_distances = nullptr;
    Huffman m_dynamic_literals;
    Huffman m_dynamic_distances;
    CompressedInput* m_input = nullptr;
};

} // namespace

std::unique_ptr<Decoder> make_deflate64_decoder() { return std::make_unique<Deflate64Decoder>(); }

} // namespace kiv::archive::internal
