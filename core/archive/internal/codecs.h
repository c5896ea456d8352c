#pragma once

// The decompressors behind the zip reader: one Decoder per compression method, each pulling
// compressed bytes from a CompressedInput and filling the caller's buffer, and the one-call
// inflate and the CRC-32 of entries read whole. This is the only place that includes the C
// libraries' headers (zlib, libdeflate, libbz2, liblzma, libzstd) for reading, and each
// library's error codes become text in exactly one function here. The zip writer's encoder is
// deflate_encoder.h; the Huffman codes the Deflate64 decoder and the encoder share, huffman.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/archive/internal/byte_source.h"
#include "core/base/result.h"

namespace kiv::archive::internal {

// The compressed bytes of one entry, fetched from the source in pieces of up to 64 KiB; an
// archive in memory is handed out in place.
class CompressedInput {
public:
    CompressedInput(std::shared_ptr<const ByteSource> source, uint64_t offset, uint64_t length);

    // Makes bytes available when none are; false when the entry's data is used up.
    Result<bool> fill();
    const unsigned char* data() const { return m_data; }
    size_t available() const { return m_available; }
    void consume(size_t count) {
        m_data += count;
        m_available -= count;
    }
    // True when every compressed byte has been handed out and consumed.
    bool exhausted() const { return m_available == 0 && m_remaining == 0; }

private:
    std::shared_ptr<const ByteSource> m_source;
    uint64_t m_offset;
    uint64_t m_remaining;
    std::vector<unsigned char> m_buffer;
    const unsigned char* m_data = nullptr;
    size_t m_available = 0;
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // Writes up to `capacity` (> 0) bytes to `out` and returns how many. Sets `finished` when the
    // compressed stream has ended. Each call either produces bytes, finishes, or fails, so a
    // caller's loop always advances. Damaged or truncated data fails with CoreError::io.
    virtual Result<size_t> decode(CompressedInput& input, unsigned char* out, size_t capacity,
                                  bool& finished) = 0;
};

// The decoder for an entry's method, or CoreError::zip for a method that cannot be read.
// LZMA's own header is read from `input` here.
Result<std::unique_ptr<Decoder>> make_decoder(uint16_t method, uint64_t uncompressed_size, uint16_t flags,
                                              CompressedInput& input);

// True for the methods make_decoder can read.
bool method_supported(uint16_t method);

// The compressed bytes of a deflate entry in a file are fetched whole with its local header up to
// this size, for the entry to be read in one piece; larger entries are streamed.
inline constexpr uint64_t whole_inflate_max_input = 64ull << 20;

// Inflates deflate data held whole in one call by libdeflate, which takes about half the time of
// zlib's streaming inflate on jar data. True when the data inflates to exactly `out_size` bytes:
// data that would inflate further fails for want of room, data that ends early gives fewer.
bool inflate_exactly(const unsigned char* input, size_t input_size, unsigned char* out, size_t out_size);

// The CRC-32 of the bytes, by libdeflate (carry-less multiplication where the processor has it),
// going on from `crc`, the CRC-32 of the bytes before them (0 for none).
uint32_t crc32_of(const unsigned char* bytes, size_t size, uint32_t crc = 0);

// The text for a zlib return code, preferring zlib's own message when it gave one.
std::string zlib_error_text(int code, const char* message);

// The IO error for compressed data that ends before its stream does.
CoreError truncated_data_error();

} // namespace kiv::archive::internal
