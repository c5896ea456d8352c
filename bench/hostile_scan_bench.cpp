// scan_instance over the generated pack with hostile jars added beside its own: a sparse jar
// whose end records claim a central directory of 100 GiB, 16 small jars whose inner jars declare
// 512 MiB over a few bytes of data, one jar of 2,000 inner jars each holding a 16 MiB
// fabric.mod.json, and a FIFO named like a jar. The scan must answer in about the time of the
// plain scan with its usual report, leaving the hostile jars out, at a peak RSS far under 512 MB.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "bench/harness.h"
#include "core/archive/zip_writer.h"
#include "core/scan/scan.h"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;

void put16(std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}
void put32(std::string& out, uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}
void put64(std::string& out, uint64_t value) {
    put32(out, static_cast<uint32_t>(value));
    put32(out, static_cast<uint32_t>(value >> 32));
}

uint32_t crc32_of(std::string_view bytes) {
    uint32_t crc = 0xffffffff;
    for (const char byte : bytes) {
        crc ^= static_cast<unsigned char>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

struct RawEntry {
    std::string name;
    uint16_t method;
    std::string data;
    uint32_t crc;
    uint32_t declared_size;
};

// A zip written field by field, so an entry can declare any size over any data.
std::string raw_zip(const std::vector<RawEntry>& entries) {
    std::string out;
    std::string directory;
    for (const RawEntry& entry : entries) {
        const uint32_t offset = static_cast<uint32_t>(out.size());
        auto common = [&](std::string& header) {
            put16(header, 20);
            put16(header, 0);
            put16(header, entry.method);
            put32(header, 0);
            put32(header, entry.crc);
            put32(header, static_cast<uint32_t>(entry.data.size()));
            put32(header, entry.declared_size);
            put16(header, static_cast<uint32_t>(entry.name.size()));
            put16(header, 0);
        };
        put32(out, 0x04034b50);
        common(out);
        out += entry.name + entry.data;
        put32(directory, 0x02014b50);
        put16(directory, 20);
        common(directory);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, 0);
        put32(directory, offset);
        directory += entry.name;
    }
    const uint32_t directory_offset = static_cast<uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put32(out, 0);
    put16(out, static_cast<uint32_t>(entries.size()));
    put16(out, static_cast<uint32_t>(entries.size()));
    put32(out, static_cast<uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sparse: a few kilobytes on disk, 100 GiB long, ending in zip64 records that claim everything
// before them as the central directory.
void write_huge_directory_jar(const fs::path& path) {
    const uint64_t size = 100ull << 30;
    const uint64_t records_start = size - 56 - 20 - 22;
    std::string tail;
    put32(tail, 0x06064b50);
    put64(tail, 44);
    put16(tail, 45);
    put16(tail, 45);
    put32(tail, 0);
    put32(tail, 0);
    put64(tail, 1);
    put64(tail, 1);
    put64(tail, records_start);
    put64(tail, 0);
    put32(tail, 0x07064b50);
    put32(tail, 0);
    put64(tail, records_start);
    put32(tail, 1);
    put32(tail, 0x06054b50);
    put32(tail, 0);
    put32(tail, 0xffffffff);
    put32(tail, 0xffffffff);
    put32(tail, 0xffffffff);
    put16(tail, 0);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.seekp(static_cast<std::streamoff>(records_start));
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

// A jar whose one inner jar declares 512 MiB over a deflate stream of four bytes.
std::string lying_inner_jar_outer(size_t number) {
    const std::string stored_block("\x01\x04\x00\xfb\xff"
                                   "abcd",
                                   9); // a final stored deflate block
    const std::string metadata = fmt::format("{{\"id\": \"lying-{}\"}}", number);
    return raw_zip({{"fabric.mod.json", 0, metadata, crc32_of(metadata), static_cast<uint32_t>(metadata.size())},
                    {"META-INF/jars/inner.jar", 8, stored_block, 0, 512u << 20}});
}

Result<void> write_many_inner_jars(const fs::path& folder) {
    const fs::path inner_path = folder / "inner.zip";
    {
        auto inner = TRY(archive::ZipWriter::create(inner_path, {.deflate_level = 9}));
        TRY(inner.add_bytes("fabric.mod.json", "{\"id\": \"padded\"}" + std::string((16 << 20) - 64, ' ')));
        TRY(inner.finish());
    }
    const std::string inner_bytes = read_bytes(inner_path);
    fs::remove(inner_path);
    auto outer = TRY(archive::ZipWriter::create(folder / "many-inner-jars.jar", {.deflate_level = 9}));
    TRY(outer.add_bytes("fabric.mod.json", "{\"id\": \"many-inner-jars\"}"));
    for (int index = 0; index < 2000; ++index)
        TRY(outer.add_bytes(fmt::format("META-INF/jars/padded-{}.jar", index), inner_bytes));
    return outer.finish();
}

// The generated pack's jars (as links) and its launcher file, with the hostile files beside them.
fs::path hostile_instance(const BenchContext& context) {
    const fs::path folder = fs::temp_directory_path() / "kiv-bench-hostile-instance";
    fs::remove_all(folder);
    fs::create_directories(folder / "mods");
    for (const auto& jar : context.jars)
        fs::create_symlink(fs::absolute(jar), folder / "mods" / jar.filename());
    if (fs::is_regular_file(context.instance / "minecraftinstance.json"))
        fs::copy_file(context.instance / "minecraftinstance.json", folder / "minecraftinstance.json");
    write_huge_directory_jar(folder / "mods" / "huge-directory.jar");
    for (size_t number = 0; number < 16; ++number)
        write_bytes(folder / "mods" / fmt::format("lying-inner-{}.jar", number),
                    lying_inner_jar_outer(number));
    if (auto written = write_many_inner_jars(folder / "mods"); written.is_error())
        fmt::print(stderr, "kiv_bench: {}\n", written.error().display());
    ::mkfifo((folder / "mods" / "pipe.jar").c_str(), 0644);
    return folder;
}

const bool registered =
    register_bench(42, "scan_instance (hostile jars added)", [](const BenchContext& context) {
        static const fs::path instance = hostile_instance(context);
        const fs::path data_dir = fs::path(__FILE__).parent_path().parent_path();
        auto report = scan::scan_instance(instance, model::ScanOptions{data_dir, false});
        if (report.is_error())
            return "failed: " + report.error().display();
        return fmt::format("{} mods of {} jars listed, {} findings", report->instance.mods.size(),
                           context.jars.size() + 19, report->issues.size());
    });

} // namespace
} // namespace kiv::bench
