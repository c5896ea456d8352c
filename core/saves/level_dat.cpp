/*
 * Turns the bytes of a level.dat into a level name and a last-played time. Control runs from
 * reading the file, through optional gzip decoding, to a structured walk of the NBT tags, with a
 * plain byte search as the second attempt when the walk yields no name. The walk keeps a single
 * cursor that moves forward over the decoded bytes, so each tag has to be consumed exactly, wanted
 * or not, before the next one can be read. Names found by either route go through the same text
 * decoder. Failures travel upwards as error results, empty optionals or false, and the file reader
 * turns them all into "no name".
 */
#include "core/saves/level_dat.h"

#include <zlib.h>

#include <memory>
#include <type_traits>
#include <vector>

#include "core/base/text.h"
#include "core/platform/files.h"

namespace kiv::saves {

namespace {

// Ties inflateEnd to scope exit, so each return path in gunzip releases zlib's state. The object
// has to stay where it is once initialised, because zlib's internal state keeps a pointer back to
// its z_stream.
struct InflateStream {
    z_stream stream{};
    bool initialised = false;
    ~InflateStream() {
        if (initialised)
            inflateEnd(&stream);
    }
};

// The one place where zlib's return codes become error texts.
std::string zlib_error_text(int code, const z_stream& stream) {
    // zlib's own message is the more specific one, so it wins. Running out of input sets no
    // message, which is why the codes below need texts of their own.
    if (stream.msg != nullptr)
        return std::string("gzip: ") + stream.msg;
    switch (code) {
    case Z_BUF_ERROR: return "gzip: unexpected end of data";
    case Z_MEM_ERROR: return "gzip: out of memory";
    default: return "gzip: corrupt data (zlib code " + std::to_string(code) + ")";
    }
}

// NBT tag types (Minecraft's named binary tag format).
enum TagType : uint8_t {
    tag_end = 0,
    tag_byte = 1,
    tag_short = 2,
    tag_int = 3,
    tag_long = 4,
    tag_float = 5,
    tag_double = 6,
    tag_byte_array = 7,
    tag_string = 8,
    tag_list = 9,
    tag_compound = 10,
    tag_int_array = 11,
    tag_long_array = 12,
};

// Minecraft refuses NBT nested deeper than 512 levels; so do we, without recursion.
constexpr size_t max_nbt_depth = 512;

// Reads forward over bytes it does not own; the views it hands out point into the same buffer and
// live only as long as that does. The rule throughout is m_offset <= m_data.size(), which keeps
// the subtraction in each bounds check from wrapping.
class NbtCursor {
public:
    explicit NbtCursor(std::string_view data) : m_data(data) {}

    // A big-endian number of the type's width; signed types take the two's-complement value.
    template <typename Number> bool read_number(Number& out) {
        using Unsigned = std::make_unsigned_t<Number>;
        // Checked before any byte is taken, so a failed read leaves both the offset and out as
        // they were.
        if (sizeof(Number) > m_data.size() - m_offset)
            return false;
        // Built up in the unsigned type so that the shifts cannot overflow a signed value. The
        // bytes FF FF FF FF become 0xFFFFFFFF, which the final cast turns into -1 for an int32_t.
        Unsigned value = 0;
        for (size_t index = 0; index < sizeof(Number); ++index)
            value = static_cast<Unsigned>((value << 8) | static_cast<uint8_t>(m_data[m_offset++]));
        out = static_cast<Number>(value);
        return true;
    }
    bool read_bytes(size_t count, std::string_view& out) {
        if (count > m_data.size() - m_offset)
            return false;
        out = m_data.substr(m_offset, count);
        m_offset += count;
        return true;
    }
    bool skip(uint64_t count) {
        // Compared in 64 bits before the cast below narrows the count, so a huge count is refused
        // rather than cut down to a small one.
        if (count > m_data.size() - m_offset)
            return false;
        m_offset += static_cast<size_t>(count);
        return true;
    }
    bool read_string(std::string_view& out) {
        uint16_t length = 0;
        // The length prefix stays consumed when the text itself does not fit, so a caller has to
        // give up after a failure instead of trying another read.
        return read_number(length) && read_bytes(length, out);
    }

private:
    std::string_view m_data;
    size_t m_offset = 0;
};

// A count of fixed-size elements that the rest of the input must be able to hold.
bool skip_elements(NbtCursor& cursor, int32_t count, uint64_t element_size) {
    // The sign test comes first, as -1 would convert to an enormous unsigned number. Multiplying
    // in 64 bits cannot overflow: the largest case is 2147483647 * 8, about 17 billion.
    return count >= 0 && cursor.skip(static_cast<uint64_t>(count) * element_size);
}

// False means that the size is not known from the type alone: strings, arrays and containers carry
// their own lengths, and End or unknown types have no payload to skip. The size is left untouched
// then.
bool fixed_size(uint8_t type, uint64_t& size) {
    switch (type) {
    case tag_byte: size = 1; return true;
    case tag_short: size = 2; return true;
    case tag_int:
    case tag_float: size = 4; return true;
    case tag_long:
    case tag_double: size = 8; return true;
    default: return false;
    }
}

// Skips one payload of the given type. Compounds and lists are walked with an explicit stack so
// that hostile nesting cannot exhaust the thread's stack.
bool skip_payload(NbtCursor& cursor, uint8_t type) {
    struct Frame {
        bool is_list;
        uint8_t element_type; // for lists
        int32_t remaining;    // for lists
    };
    std::vector<Frame> stack;
    // Consumes a scalar, string or array at once, but for a list or compound only opens a frame,
    // whose contents the loop below consumes. End and unknown types reach the default and fail.
    auto enter = [&](uint8_t payload_type) -> bool {
        uint64_t size = 0;
        if (fixed_size(payload_type, size))
            return cursor.skip(size);
        switch (payload_type) {
        case tag_byte_array: {
            int32_t count = 0;
            return cursor.read_number(count) && skip_elements(cursor, count, 1);
        }
        case tag_int_array: {
            int32_t count = 0;
            return cursor.read_number(count) && skip_elements(cursor, count, 4);
        }
        case tag_long_array: {
            int32_t count = 0;
            return cursor.read_number(count) && skip_elements(cursor, count, 8);
        }
        case tag_string: {
            std::string_view ignored;
            return cursor.read_string(ignored);
        }
        case tag_list: {
            uint8_t element_type = 0;
            int32_t count = 0;
            if (!cursor.read_number(element_type) || !cursor.read_number(count) || count < 0)
                return false;
            // 512 open frames are accepted and the 513th is refused, which also bounds the memory
            // that the stack can take.
            if (stack.size() >= max_nbt_depth)
                return false;
            stack.push_back({true, element_type, count});
            return true;
        }
        case tag_compound:
            if (stack.size() >= max_nbt_depth)
                return false;
            stack.push_back({false, 0, 0});
            return true;
        default: return false;
        }
    };
    if (!enter(type))
        return false;
    // A payload that is not a container leaves the stack empty, so the loop does not run.
    // Otherwise each element or entry takes at least one byte of input, so a list claiming two
    // billion elements ends when the input does.
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.is_list) {
            if (top.remaining == 0) {
                stack.pop_back();
                continue;
            }
            // Counted before enter is called, because enter may push a frame and reallocate the
            // vector, after which top would dangle. For the same reason top is not used again in
            // this round.
            --top.remaining;
            // A list of End tags may only be empty; anything else in it is malformed.
            if (top.element_type == tag_end)
                return false;
            if (!enter(top.element_type))
                return false;
            continue;
        }
        uint8_t entry_type = 0;
        if (!cursor.read_number(entry_type))
            return false;
        // An End tag is a single byte with no name, so it has to be recognised before the name is
        // read.
        if (entry_type == tag_end) {
            stack.pop_back();
            continue;
        }
        std::string_view name;
        if (!cursor.read_string(name) || !enter(entry_type))
            return false;
    }
    return true;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The UTF-16 unit of a three-byte sequence at `at`, surrogates included, or none when the bytes
// there are not one (overlong forms are not).
std::optional<uint32_t> three_byte_unit(std::string_view bytes, size_t at) {
    // Needs at <= bytes.size(), or the subtraction wraps. The look-up of a low half at at + 3
    // meets this because the high half has already been found complete.
    if (bytes.size() - at < 3)
        return std::nullopt;
    const auto lead = static_cast<unsigned char>(bytes[at]);
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    const auto third = static_cast<unsigned char>(bytes[at + 2]);
    if ((lead & 0xF0) != 0xE0 || !is_continuation(second) || !is_continuation(third))
        return std::nullopt;
    // Four, six and six payload bits are joined: ED A0 BC gives 0xD000 | 0x800 | 0x3C = 0xD83C.
    const uint32_t unit = ((lead & 0x0Fu) << 12) | ((second & 0x3Fu) << 6) | (third & 0x3Fu);
    // Values below 0x800 fit in two bytes, so E0 80 80, which works out to 0, is refused as
    // overlong.
    if (unit < 0x800)
        return std::nullopt;
    return unit;
}

} // namespace

std::optional<std::string> decode_modified_utf8(std::string_view bytes) {
    std::string out;
    // The result is never longer than the input: C0 80 shrinks to one byte, a surrogate pair from
    // six bytes to four, and the rest keeps its length.
    out.reserve(bytes.size());
    size_t at = 0;
    while (at < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++at;
            continue;
        }
        // Has to come before the general check below, since standard UTF-8 regards C0 80 as
        // overlong and would refuse it.
        if (lead == 0xC0 && at + 1 < bytes.size() && static_cast<unsigned char>(bytes[at + 1]) == 0x80) {
            out += '\0';
            at += 2;
            continue;
        }
        if (const auto unit = three_byte_unit(bytes, at); unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
            // A surrogate stands only as the high half directly followed by the low half.
            const auto low = *unit <= 0xDBFF ? three_byte_unit(bytes, at + 3) : std::nullopt;
            if (!low || *low < 0xDC00 || *low > 0xDFFF)
                return std::nullopt;
            // For ED A0 BC ED BF B0 the halves are 0xD83C and 0xDFF0, so this is 0x10000 + (0x3C
            // << 10) + 0x3F0 = 0x1F3F0.
            append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
            at += 6;
            continue;
        }
        // Any other sequence must be standard UTF-8 on its own.
        const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (bytes.size() - at < length || !is_valid_utf8(bytes.substr(at, length)))
            return std::nullopt;
        out += bytes.substr(at, length);
        at += length;
    }
    return out;
}

Result<std::string> gunzip(std::string_view data, size_t max_output) {
    // avail_in is a 32-bit count on the usual platforms, so a larger size would be silently
    // truncated by the cast further down.
    if (data.size() > UINT32_MAX)
        return CoreError::io("gzip: input too large");
    InflateStream inflater;
    // 16 + MAX_WBITS: expect a gzip header and trailer (zlib manual, inflateInit2).
    const int init = inflateInit2(&inflater.stream, 16 + MAX_WBITS);
    if (init != Z_OK)
        return CoreError::io(zlib_error_text(init, inflater.stream));
    inflater.initialised = true;
    inflater.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    inflater.stream.avail_in = static_cast<uInt>(data.size());

    std::string output;
    char buffer[65536];
    for (;;) {
        inflater.stream.next_out = reinterpret_cast<Bytef*>(buffer);
        inflater.stream.avail_out = sizeof buffer;
        const int code = inflate(&inflater.stream, Z_NO_FLUSH);
        const size_t produced = sizeof buffer - inflater.stream.avail_out;
        // output.size() never exceeds max_output, so the subtraction cannot wrap. Testing before
        // the append keeps that true, and output of exactly max_output bytes is still accepted.
        if (produced > max_output - output.size())
            return CoreError::io("gzip: decoded data exceeds " + std::to_string(max_output) + " bytes");
        output.append(buffer, produced);
        if (code == Z_STREAM_END)
            return output;
        // zlib advances next_in and avail_in itself, so the next round carries on where this one
        // stopped. With truncated input a later call makes no progress and returns Z_BUF_ERROR
        // with nothing produced, which ends the loop as an error.
        if (code == Z_OK)
            continue;
        if (code == Z_BUF_ERROR && produced > 0)
            continue;
        return CoreError::io(zlib_error_text(code, inflater.stream));
    }
}

Result<std::string> decode_level_dat(std::string_view content) {
    if (content.size() >= 2 && static_cast<uint8_t>(content[0]) == 0x1F &&
        static_cast<uint8_t>(content[1]) == 0x8B)
        return gunzip(content);
    return std::string(content);
}

std::optional<LevelDatValues> read_level_dat_values(std::string_view nbt) {
    NbtCursor cursor(nbt);
    uint8_t root_type = 0;
    std::string_view root_name;
    // The root's name has to be read to move the cursor past it, but its value does not matter.
    if (!cursor.read_number(root_type) || root_type != tag_compound || !cursor.read_string(root_name))
        return std::nullopt;

    LevelDatValues values;
    // Walk the root compound; only "Data" is entered, everything else is skipped whole.
    for (;;) {
        uint8_t type = 0;
        std::string_view name;
        if (!cursor.read_number(type))
            return std::nullopt;
        // Reaching the root's End tag is what makes the walk succeed, even with neither value
        // found. Bytes after it are not looked at.
        if (type == tag_end)
            return values;
        if (!cursor.read_string(name))
            return std::nullopt;
        if (type != tag_compound || name != "Data") {
            if (!skip_payload(cursor, type))
                return std::nullopt;
            continue;
        }
        for (;;) {
            uint8_t inner_type = 0;
            std::string_view inner_name;
            if (!cursor.read_number(inner_type))
                return std::nullopt;
            if (inner_type == tag_end)
                break;
            if (!cursor.read_string(inner_name))
                return std::nullopt;
            if (inner_type == tag_string && inner_name == "LevelName") {
                std::string_view text;
                if (!cursor.read_string(text))
                    return std::nullopt;
                // Text that cannot be decoded leaves level_name empty without stopping the walk,
                // as its bytes are already consumed. If the tag occurs twice, the later one
                // replaces the earlier.
                values.level_name = decode_modified_utf8(text);
            } else if (inner_type == tag_long && inner_name == "LastPlayed") {
                int64_t millis = 0;
                if (!cursor.read_number(millis))
                    return std::nullopt;
                values.last_played_ms = millis;
            } else if (!skip_payload(cursor, inner_type)) {
                // A wanted name with another tag type also lands in this branch and is skipped by
                // its actual type, which keeps the cursor on a tag boundary.
                return std::nullopt;
            }
        }
    }
}

std::optional<std::string> find_level_name_tag(std::string_view nbt) {
    constexpr std::string_view key = "LevelName";
    const size_t at = nbt.find(key);
    if (at == std::string_view::npos || at < 3)
        return std::nullopt;
    // The explicit length of 3 is needed because the pattern contains a zero byte, at which a
    // plain literal would end.
    if (nbt.substr(at - 3, 3) != std::string_view("\x08\x00\x09", 3))
        return std::nullopt;
    const size_t length_at = at + key.size();
    if (nbt.size() - length_at < 2)
        return std::nullopt;
    // The casts through uint8_t stop bytes of 0x80 and above from being sign-extended where char
    // is signed. The bytes 00 05 give 5.
    const size_t length = (static_cast<size_t>(static_cast<uint8_t>(nbt[length_at])) << 8) |
                          static_cast<uint8_t>(nbt[length_at + 1]);
    if (nbt.size() - length_at - 2 < length)
        return std::nullopt;
    return decode_modified_utf8(nbt.substr(length_at + 2, length));
}

std::optional<std::string> read_level_name(const std::filesystem::path& level_dat) {
    // A level.dat larger than the decoded cap cannot be one (gzip data is never much larger than
    // what it holds), so such a file is not read at all.
    auto content = platform::read_file(level_dat, level_dat_max_decoded_size);
    if (content.is_error())
        return std::nullopt;
    auto decoded = decode_level_dat(*content);
    if (decoded.is_error())
        return std::nullopt;
    // The structured walk finds Data.LevelName wherever the tag sits; the byte-level look-up
    // keeps files readable that are not complete NBT documents.
    if (auto values = read_level_dat_values(*decoded); values && values->level_name)
        return values->level_name;
    // Also reached when the walk succeeds but finds no readable name in Data, so the name may then
    // come from a tag elsewhere in the document.
    return find_level_name_tag(*decoded);
}

} // namespace kiv::saves
