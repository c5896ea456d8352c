/*
 * Decodes Deflate64, the variant of deflate with a 64 KiB window and longer matches. Each decode
 * call runs a small state machine: a block header selects stored or compressed data, and every
 * byte produced also goes into a circular window that later matches copy from. The caller's buffer
 * may fill up at any point, so the state, the bits already read, and the rest of a match or stored
 * block live in the decoder and carry over to the next call.
 */
#include "core/archive/internal/deflate64.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/archive/internal/huffman.h"

namespace kiv::archive::internal {

namespace {

// A power of two, so that the mask wraps positions around the window.
constexpr size_t window_size = 65536;
constexpr size_t window_mask = window_size - 1;

// Indexed by the symbol minus 257: symbol 266 is entry 9, base 13 with 1 extra bit, so a length of
// 13 or 14. The last entry is special to Deflate64: 3 plus 16 extra bits gives 3 to 65,538, where
// plain deflate has a fixed 258.
constexpr std::array<uint16_t, 29> length_base = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                  15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<uint8_t, 29> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// The last two entries exist only in Deflate64. With 14 extra bits the largest distance is 49,153
// + 16,383 = 65,536, exactly the window size.
constexpr std::array<uint32_t, 32> distance_base = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<uint8_t, 32> distance_extra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// The stream's bits, least significant first, pulled from the entry's compressed input a byte at
// a time as they are needed.
class StreamBits {
public:
    // Called on every decode, as the input is passed in each time; bits left from the last call
    // are kept.
    void start(CompressedInput& input) { m_input = &input; }
    CompressedInput& input() { return *m_input; }

    static CoreError corrupt(std::string_view what) {
        return CoreError::io(fmt::format("Deflate64 data is corrupt: {}", what));
    }

    // A count of 0 returns 0 without needing input, which suits the symbols that have no extra
    // bits.
    Result<uint32_t> take_bits(unsigned count) {
        TRY(load_bits(count));
        if (m_bit_count < count)
            return truncated_data_error();
        const uint32_t value = static_cast<uint32_t>(m_bits & ((uint64_t{1} << count) - 1));
        drop(count);
        return value;
    }

    Result<int> take_symbol(const HuffmanCode& code) {
        // Asks for the longest possible code word, though the actual one may be shorter. Near the
        // end of the stream fewer bits may be there, which is not yet an error.
        TRY(load_bits(max_code_length));
        const DecodedSymbol decoded =
            code.decode(static_cast<uint32_t>(m_bits & ((uint64_t{1} << max_code_length) - 1)));
        // The bits past the stream's end read as zeros; a code word that needs them is cut off.
        if (decoded.length > m_bit_count)
            return truncated_data_error();
        if (decoded.symbol < 0)
            return corrupt("a code word is not in its table");
        drop(decoded.length);
        return decoded.symbol;
    }

    // Drops the bits up to the next byte boundary.
    void align_to_byte() { drop(m_bit_count % 8); }
    // Whether a whole byte is held in the bit buffer (a stored block's first bytes may be).
    bool holds_byte() const { return m_bit_count >= 8; }

private:
    // Loads whole bytes into the bit buffer until it holds `wanted` bits or the input ends.
    Result<void> load_bits(unsigned wanted) {
        // Running out of input counts as success here, so callers must compare m_bit_count with
        // what they need.
        while (m_bit_count < wanted) {
            if (m_input->available() == 0 && !TRY(m_input->fill()))
                return {};
            // Reads ahead as far as fits: at 56 bits one more byte makes 64. Bytes beyond the
            // current need are thus already consumed from the input, which copy_stored has to
            // allow for.
            while (m_bit_count <= 56 && m_input->available() > 0) {
                m_bits |= static_cast<uint64_t>(*m_input->data()) << m_bit_count;
                m_input->consume(1);
                m_bit_count += 8;
            }
        }
        return {};
    }
    void drop(unsigned count) {
        m_bits >>= count;
        m_bit_count -= count;
    }

    CompressedInput* m_input = nullptr;
    uint64_t m_bits = 0;
    unsigned m_bit_count = 0;
};

class Deflate64Decoder final : public Decoder {
public:
    Deflate64Decoder() : m_window(window_size) {}

    Result<size_t> decode(CompressedInput& input, unsigned char* out, size_t capacity,
                          bool& finished) override {
        m_bits.start(input);
        size_t produced = 0;
        while (produced < capacity) {
            // A match that did not fit is finished first: with length 300 and room for 100, 200
            // bytes remain for later calls.
            if (m_copy_length > 0) {
                const size_t count = std::min<size_t>(m_copy_length, capacity - produced);
                // Must go byte by byte, as a match may overlap its own output: distance 1 repeats
                // the last byte. The mask also wraps below zero, so position 2 with distance 5
                // reads slot 65,533. At distance 65,536 the slot read is the one emit then
                // overwrites.
                for (size_t step = 0; step < count; ++step)
                    out[produced++] = emit(m_window[(m_window_position - m_copy_distance) & window_mask]);
                m_copy_length -= static_cast<uint32_t>(count);
                continue;
            }
            switch (m_state) {
            // Reached only with room left. If the last byte fills the buffer exactly, the next
            // call returns 0 and sets `finished`.
            case State::Done: finished = true; return produced;
            case State::BlockHeader: TRY(start_block()); break;
            case State::Stored: produced += TRY(copy_stored(out + produced, capacity - produced)); break;
            case State::Compressed: {
                const int symbol = TRY(m_bits.take_symbol(*m_literals));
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

    // Every output byte must pass through here, or later matches would copy wrong data and the
    // distance check would be off.
    unsigned char emit(unsigned char byte) {
        m_window[m_window_position] = byte;
        m_window_position = (m_window_position + 1) & window_mask;
        ++m_total_out;
        return byte;
    }

    Result<void> start_block() {
        // The lowest bit marks the last block and the other two give the type: 5 (binary 101) is a
        // last block of type 2, with its own code tables.
        const uint32_t header = TRY(m_bits.take_bits(3));
        m_last_block = (header & 1) != 0;
        switch (header >> 1) {
        case 0: {
            // A stored block starts at the next byte boundary with its length and the length's complement.
            m_bits.align_to_byte();
            const uint32_t length = TRY(m_bits.take_bits(16));
            const uint32_t complement = TRY(m_bits.take_bits(16));
            // A length of 5 comes with the complement 65,530. A length of 0 is valid; copy_stored
            // then moves straight on to the next state.
            if (length != (~complement & 0xffff))
                return StreamBits::corrupt("a stored block's length does not match its complement");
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
            // The code pointers then refer to members of this object, so it must not be copied or
            // moved while decoding.
            TRY(read_dynamic_codes(m_bits, m_dynamic_literals, m_dynamic_distances));
            m_literals = &m_dynamic_literals;
            m_distances = &m_dynamic_distances;
            m_state = State::Compressed;
            return {};
        default: return StreamBits::corrupt("block type 3 does not exist");
        }
    }

    // Needs a capacity above 0, which decode's loop ensures. Returning 0 only means the block is
    // over, not the stream.
    Result<size_t> copy_stored(unsigned char* out, size_t capacity) {
        if (m_stored_left == 0) {
            m_state = m_last_block ? State::Done : State::BlockHeader;
            return size_t{0};
        }
        // Bytes already taken into the bit buffer come first.
        if (m_bits.holds_byte()) {
            out[0] = emit(static_cast<unsigned char>(TRY(m_bits.take_bits(8))));
            --m_stored_left;
            return size_t{1};
        }
        CompressedInput& input = m_bits.input();
        if (input.available() == 0 && !TRY(input.fill()))
            return truncated_data_error();
        const size_t count = std::min({static_cast<size_t>(m_stored_left), capacity, input.available()});
        const unsigned char* source = input.data();
        for (size_t index = 0; index < count; ++index)
            out[index] = emit(source[index]);
        input.consume(count);
        m_stored_left -= static_cast<uint32_t>(count);
        return count;
    }

    Result<void> start_copy(int length_symbol) {
        // Symbols 286 and 287 would give 29 and 30, past the end of the tables.
        if (length_symbol >= static_cast<int>(length_base.size()))
            return StreamBits::corrupt("a length symbol is out of range");
        // The stream's order is fixed: length extra bits, distance symbol, distance extra bits.
        m_copy_length = length_base[length_symbol] + TRY(m_bits.take_bits(length_extra[length_symbol]));
        const int distance_symbol = TRY(m_bits.take_symbol(*m_distances));
        if (distance_symbol >= static_cast<int>(max_distance_codes))
            return StreamBits::corrupt("a distance symbol is out of range");
        m_copy_distance =
            distance_base[distance_symbol] + TRY(m_bits.take_bits(distance_extra[distance_symbol]));
        // Counts all output so far, not just what the window holds; it keeps a match from reading
        // window slots that were never written.
        if (m_copy_distance > m_total_out)
            return StreamBits::corrupt("a distance reaches before the start of the data");
        return {};
    }

    std::vector<unsigned char> m_window;
    // The slot the next byte goes to, which is also the oldest byte once the window is full.
    size_t m_window_position = 0;
    uint64_t m_total_out = 0;
    StreamBits m_bits;
    State m_state = State::BlockHeader;
    bool m_last_block = false;
    uint32_t m_stored_left = 0;
    uint32_t m_copy_length = 0;
    uint32_t m_copy_distance = 0;
    const HuffmanCode* m_literals = nullptr;
    const HuffmanCode* m_distances = nullptr;
    HuffmanCode m_dynamic_literals;
    HuffmanCode m_dynamic_distances;
};

} // namespace

std::unique_ptr<Decoder> make_deflate64_decoder() { return std::make_unique<Deflate64Decoder>(); }

} // namespace kiv::archive::internal
