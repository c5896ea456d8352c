// The server build beside its floor: a real generation (scan, launcher from a stand-in of the
// Fabric metadata service on 127.0.0.1, the server mods, configs and a 250 MB world copied into a
// new server folder) next to the same scan followed by the copier (copier.h) of the same files, on
// all processors and on three. The instance beside the generated one (its jars linked, configs and
// a save added) is made once and reused.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/copier.h"
#include "bench/harness.h"
#include "core/http/test_server.h"
#include "core/scan/scan.h"
#include "core/server/generate.h"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view save_name = "Bench World";
constexpr size_t mib = size_t{1} << 20;

fs::path shipped_data_dir() { return fs::path(__FILE__).parent_path().parent_path(); }

// Bytes that do not repeat (region files compress little), the same on every run.
std::string noise(size_t size, uint64_t seed) {
    std::string bytes(size, '\0');
    uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t at = 0; at < size; at += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (size_t byte = 0; byte < 8 && at + byte < size; ++byte)
            bytes[at + byte] = static_cast<char>(state >> (8 * byte));
    }
    return bytes;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct ServerFixture {
    fs::path root;
    fs::path instance;
    fs::path server; // each round builds it anew
    fs::path floor;  // where the floor copies the same files
    // What a build copies: each source with its place in the server folder.
    std::vector<std::pair<fs::path, fs::path>> copied;
    uint64_t copied_bytes = 0;
    uint64_t world_bytes = 0;
};

// A save shaped like a played world: region, entity and point-of-interest files of a few MiB
// (about 250 MiB in all) and the small files around them.
void write_save(const fs::path& save) {
    uint64_t seed = 1;
    write_bytes(save / "level.dat", noise(4096, seed++));
    write_bytes(save / "session.lock", "lock");
    for (int x = 0; x < 8; ++x)
        for (int z = 0; z < 6; ++z)
            write_bytes(save / "region" / fmt::format("r.{}.{}.mca", x - 4, z - 3), noise(4 * mib, seed++));
    for (int index = 0; index < 32; ++index) {
        write_bytes(save / "entities" / fmt::format("r.{}.0.mca", index - 16), noise(mib, seed++));
        write_bytes(save / "poi" / fmt::format("r.{}.0.mca", index - 16), noise(mib / 2, seed++));
    }
    for (int index = 0; index < 8; ++index)
        write_bytes(save / "DIM-1/region" / fmt::format("r.{}.0.mca", index), noise(mib, seed++));
    for (int index = 0; index < 40; ++index)
        write_bytes(save / "data" / fmt::format("map_{}.dat", index), noise(2048, seed++));
    for (int index = 0; index < 20; ++index) {
        write_bytes(save / "playerdata" / fmt::format("player-{}.dat", index), noise(3000, seed++));
        write_bytes(save / "stats" / fmt::format("player-{}.json", index), noise(1500, seed++));
    }
}

// Configs of server-side mods, a few folders deep (none named like a client config).
void write_configs(const fs::path& config) {
    for (int index = 0; index < 120; ++index)
        write_bytes(config / fmt::format("mod{}/settings-{}.toml", index % 30, index),
                    noise(1800, 500 + index));
}

// The launcher service's two answers, on 127.0.0.1.
struct FabricStandIn {
    http::testing::LoopbackServer meta;
    FabricStandIn() {
        meta.server().Get("/v2/versions/installer", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(R"([{"version": "1.0.1", "stable": true}])", "application/json");
        });
        meta.server().Get(R"(/v2/versions/loader/.*)",
                          [](const httplib::Request&, httplib::Response& response) {
                              response.set_content(std::string(4096, 'L'), "application/java-archive");
                          });
        meta.start();
    }
    server::FabricService service() {
        return server::FabricService{meta.url(""), std::chrono::seconds(10), std::chrono::seconds(10)};
    }
};

FabricStandIn& fabric() {
    static FabricStandIn stand_in;
    return stand_in;
}

server::ServerOptions build_options(const fs::path& output) {
    server::ServerOptions options;
    options.output = output;
    options.port = 25565;
    options.ram_min_mb = 2048;
    options.ram_max_mb = 4096;
    options.world_save = std::string(save_name);
    options.data_dir = shipped_data_dir();
    return options;
}

std::string build_server(const ServerFixture& f) {
    fs::remove_all(f.server);
    auto built = server::generate_server(f.instance, build_options(f.server), fabric().service());
    if (built.is_error())
        return "failed: " + built.error().display();
    return fmt::format("{} mods, {} configs, {:.0f} MB world; {:.0f} MB copied", built->mods_copied,
                       built->manifest.configs_copied, static_cast<double>(f.world_bytes) / mib,
                       static_cast<double>(f.copied_bytes) / mib);
}

// The source of each file a build put in mods/, config/ and world/.
void list_copied(ServerFixture& f, const fs::path& built) {
    const std::pair<fs::path, fs::path> sources[] = {{"mods", f.instance / "mods"},
                                                     {"config", f.instance / "config"},
                                                     {"world", f.instance / "saves" / save_name}};
    for (const auto& [folder, source] : sources)
        for (const auto& entry : fs::recursive_directory_iterator(built / folder))
            if (entry.is_regular_file()) {
                const fs::path relative = entry.path().lexically_relative(built);
                f.copied.emplace_back(source / entry.path().lexically_relative(built / folder), relative);
                f.copied_bytes += entry.file_size();
            }
}

const ServerFixture& fixture(const BenchContext& context) {
    static const ServerFixture made = [&] {
        ServerFixture f;
        f.root = fs::temp_directory_path() / ("kiv-bench-server-" + context.instance.filename().string());
        f.instance = f.root / "instance";
        f.server = f.root / "server";
        f.floor = f.root / "floor";
        if (!fs::exists(f.root / ".complete")) {
            fs::remove_all(f.root);
            fs::create_directories(f.instance / "mods");
            for (const fs::path& jar : context.jars) {
                std::error_code error;
                fs::create_hard_link(jar, f.instance / "mods" / jar.filename(), error);
                if (error)
                    fs::copy_file(jar, f.instance / "mods" / jar.filename());
            }
            write_bytes(f.instance / "minecraftinstance.json",
                        R"({"name": "Bench Pack", "gameVersion": "1.20.1", )"
                        R"("baseModLoader": {"name": "fabric-0.16.10"}})");
            write_configs(f.instance / "config");
            write_save(f.instance / "saves" / save_name);
            std::ofstream(f.root / ".complete") << "done\n";
        }
        for (const auto& entry : fs::recursive_directory_iterator(f.instance / "saves" / save_name))
            if (entry.is_regular_file())
                f.world_bytes += entry.file_size();
        const fs::path listed = f.root / "listed";
        fs::remove_all(listed);
        if (server::generate_server(f.instance, build_options(listed), fabric().service()))
            list_copied(f, listed);
        fs::remove_all(listed);
        return f;
    }();
    return made;
}

// The scan the build makes, then the copier over the files the build copies.
std::string scan_and_copy(const ServerFixture& f) {
    fs::remove_all(f.floor);
    auto report = scan::scan_instance(f.instance, model::ScanOptions{shipped_data_dir(), false});
    if (report.is_error())
        return "failed: " + report.error().display();
    std::vector<std::pair<fs::path, fs::path>> copies;
    for (const auto& [source, relative] : f.copied) {
        fs::create_directories((f.floor / relative).parent_path());
        copies.emplace_back(source, f.floor / relative);
    }
    const std::string failed = parallel_copier(copies);
    if (!failed.empty())
        return failed;
    return fmt::format("{} files, {:.0f} MB copied", copies.size(),
                       static_cast<double>(f.copied_bytes) / mib);
}

const bool floor_row =
    register_bench(86, "floor: scan + copier on every core",
                   [](const BenchContext& context) { return scan_and_copy(fixture(context)); });
const bool build_row = register_bench(87, "server build, 250 MB world", [](const BenchContext& context) {
    return build_server(fixture(context));
});
const bool floor_3_row =
    register_bench(88, "floor: scan + copier, 3 processors", [](const BenchContext& context) {
        const size_t processors = limit_processors(3);
        return fmt::format("{} processors; {}", processors, scan_and_copy(fixture(context)));
    });
const bool build_3_row = register_bench(89, "server build, 3 processors", [](const BenchContext& context) {
    const size_t processors = limit_processors(3);
    return fmt::format("{} processors; {}", processors, build_server(fixture(context)));
});

} // namespace
} // namespace kiv::bench
