// kiv_bench: the table of user workflows, each sent as the window sends it (through the shell's
// command registry, in one process, or through the blocking work those commands run where the
// command would reach a service on the internet), beside a floor that does the same work once
// with none of KIV's code (bench/floors/). Every row runs in a process of its own, on every
// processor the bench may use and on three, with the workflow and its floor interleaved round by
// round; the row reports the medians, what each read (rchar) and each one's peak resident memory.
//
//   kiv_bench [--jars 30,300] [--scale S] [--rounds R] [--only TEXT] [--work DIR]
//
// --jars lists the instance sizes (3000 is left out by default: its fixture is 6 GB); --scale
// multiplies the 2 MB a jar (and the 250 MB world) for quick runs; --work is where the fixtures are
// kept between runs (the temporary folder by default).

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/floors/floors.h"
#include "core/http/test_server.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/server/generate.h"
#include "core/server/scan_reuse.h"
#include "core/sync/inventory.h"
#include "core/sync/export.h"
#include "core/sync/release.h"
#include "core/sync/test_lookup_services.h"
#include "tools/make_instance/instance_maker.h"
#include "ui/desktop/app_handle.h"
#include "ui/desktop/app_state.h"
#include "ui/desktop/commands.h"
#include "ui/desktop/events.h"
#include "ui/desktop/runtime.h"
#include "ui/desktop/export_commands.h"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view save_name = "Bench World";
constexpr uint64_t mib = uint64_t{1} << 20;

fs::path data_root() { return KIV_BENCH_SOURCE_DIR; }

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(fs::file_size(path), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<fs::path> jars_in(const fs::path& folder) {
    std::vector<fs::path> jars;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".jar" && entry.is_regular_file())
            jars.push_back(entry.path());
    std::sort(jars.begin(), jars.end());
    return jars;
}

void link_or_copy(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::create_hard_link(from, to, error);
    if (error)
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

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

// The fixture of one instance size, made once and kept under --work:
//   instance/  the generated instance (the scan's)
//   author/    the same jars; its release baseline was recorded without every third jar, so
//              a third of the jars are new since the last shared version
//   friend/    a friend's copy of the last shared version (two thirds of the jars)
//   pack/ + pack.zip   the update pack the author's export makes (every new jar carried)
//   server/    the jars again, configs and a played world (250 MB at scale 1)
struct Fixture {
    fs::path root;
    fs::path instance, author, friend_pack, server;
    fs::path pack_folder, pack_zip;
    fs::path kept_baseline; // the author's baseline as recorded, put back before each export
    std::vector<fs::path> author_jars;
    std::vector<bool> added; // per author jar: new since the baseline
    // What a server build copies: each source with its place in the server folder.
    std::vector<std::pair<fs::path, fs::path>> server_copies;

    explicit Fixture(fs::path at) : root(std::move(at)) {
        instance = root / "instance";
        author = root / "author";
        friend_pack = root / "friend";
        server = root / "server";
        pack_folder = root / "pack";
        pack_zip = root / "pack.zip";
        kept_baseline = root / "author-release-baseline.json";
    }
};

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

server::ServerOptions build_options(const Fixture& f, bool dry_run) {
    server::ServerOptions options;
    options.output = f.root / "server-out";
    options.port = 25565;
    options.ram_min_mb = 2048;
    options.ram_max_mb = 4096;
    options.motd = "Bench Pack";
    options.world_save = std::string(save_name);
    options.dry_run = dry_run;
    options.data_dir = data_root();
    return options;
}

void write_server_instance(const fs::path& instance, const std::vector<fs::path>& jars, double scale) {
    fs::create_directories(instance / "mods");
    for (const auto& jar : jars)
        link_or_copy(jar, instance / "mods" / jar.filename());
    write_text(instance / "minecraftinstance.json", R"({"name": "Bench Pack", "gameVersion": "1.20.1", )"
                                                    R"("baseModLoader": {"name": "fabric-0.16.10"}})");
    for (int index = 0; index < 120; ++index)
        write_text(instance / "config" / fmt::format("mod{}/settings-{}.toml", index % 30, index),
                   noise(1800, 500 + index));
    // A save shaped like a played world: region, entity and point-of-interest files of a few MB
    // and the small files around them.
    const fs::path save = instance / "saves" / save_name;
    const auto sized = [&](uint64_t bytes) { return static_cast<size_t>(std::max(1.0, bytes * scale)); };
    uint64_t seed = 1;
    write_text(save / "level.dat", noise(4096, seed++));
    for (int x = 0; x < 8; ++x)
        for (int z = 0; z < 6; ++z)
            write_text(save / "region" / fmt::format("r.{}.{}.mca", x - 4, z - 3),
                       noise(sized(4 * mib), seed++));
    for (int index = 0; index < 32; ++index) {
        write_text(save / "entities" / fmt::format("r.{}.0.mca", index - 16), noise(sized(mib), seed++));
        write_text(save / "poi" / fmt::format("r.{}.0.mca", index - 16), noise(sized(mib / 2), seed++));
    }
    for (int index = 0; index < 20; ++index)
        write_text(save / "playerdata" / fmt::format("player-{}.dat", index), noise(3000, seed++));
}

// Records the files a real build copied, as (source, place in the server folder).
std::string list_server_copies(const Fixture& f, const fs::path& built) {
    std::string listing;
    const std::pair<fs::path, fs::path> sources[] = {{"mods", f.server / "mods"},
                                                     {"config", f.server / "config"},
                                                     {"world", f.server / "saves" / save_name}};
    for (const auto& [folder, source] : sources)
        if (fs::exists(built / folder))
            for (const auto& file : floors::files_under(built / folder))
                listing += (source / file.lexically_relative(built / folder)).string() + "\n" +
                           file.lexically_relative(built).string() + "\n";
    return listing;
}

// Makes what is missing; runs in a process of its own, so the bench's own process never starts
// the core's threads before it forks a row.
std::string make_fixture(const Fixture& f, size_t jars, double scale) {
    if (fs::exists(f.root / ".complete"))
        return "";
    fs::remove_all(f.root);
    tools::InstanceShape shape;
    shape.out = f.instance;
    shape.jars = jars;
    shape.total_mb = std::max<uint64_t>(1, static_cast<uint64_t>(2.0 * jars * scale));
    if (auto made = tools::make_instance(shape); made.is_error())
        return made.error().display();
    const auto instance_jars = jars_in(f.instance / "mods");

    fs::create_directories(f.author / "mods");
    fs::create_directories(f.friend_pack / "mods");
    for (const auto& side : {f.author, f.friend_pack})
        fs::copy_file(f.instance / "minecraftinstance.json", side / "minecraftinstance.json");
    for (size_t index = 0; index < instance_jars.size(); ++index)
        if (index % 3 != 2) {
            link_or_copy(instance_jars[index], f.author / "mods" / instance_jars[index].filename());
            link_or_copy(instance_jars[index], f.friend_pack / "mods" / instance_jars[index].filename());
        }
    if (auto recorded = sync::core_save_release_baseline(
            f.author, model::PackSide::Client, model::ScanOptions{data_root(), false}, std::nullopt);
        recorded.is_error())
        return recorded.error().display();
    fs::copy_file(f.author / ".kiv" / "release-baseline.json", f.kept_baseline);
    for (size_t index = 2; index < instance_jars.size(); index += 3)
        link_or_copy(instance_jars[index], f.author / "mods" / instance_jars[index].filename());

    sync::ExportOptions options;
    options.data_dir = data_root();
    options.create_zip = true;
    auto exported = sync::core_export_update_pack(f.author, model::PackSide::Client, std::nullopt,
                                                  f.root / "export", options);
    if (exported.is_error())
        return exported.error().display();
    if (!exported->zip_path)
        return "the export made no zip";
    fs::rename(exported->output_path, f.pack_folder);
    fs::rename(*exported->zip_path, f.pack_zip);
    fs::remove_all(f.root / "export");
    fs::copy_file(f.kept_baseline, f.author / ".kiv" / "release-baseline.json",
                  fs::copy_options::overwrite_existing);

    write_server_instance(f.server, instance_jars, scale);
    FabricStandIn fabric;
    const fs::path listed = f.root / "server-listed";
    auto options_listed = build_options(f, false);
    options_listed.output = listed;
    if (auto built = server::generate_server(f.server, options_listed, fabric.service()); built.is_error())
        return built.error().display();
    write_text(f.root / "server-copies.txt", list_server_copies(f, listed));
    fs::remove_all(listed);
    std::ofstream(f.root / ".complete") << "done\n";
    return "";
}

void load_fixture(Fixture& f) {
    f.author_jars = jars_in(f.author / "mods");
    std::set<std::string> recorded;
    // The baseline names every jar it holds by file name; a jar it does not name is new.
    const std::string baseline = read_text(f.kept_baseline);
    for (const auto& jar : f.author_jars)
        f.added.push_back(baseline.find('"' + jar.filename().string() + '"') == std::string::npos);
    std::istringstream listing(read_text(f.root / "server-copies.txt"));
    for (std::string source, place; std::getline(listing, source) && std::getline(listing, place);)
        f.server_copies.emplace_back(source, place);
}

// ---------------------------------------------------------------------------------------------
// The window's side: a handle over the shell's state as the window makes it, and the commands.

struct Shell {
    desktop::SharedState state;
    desktop::EventRegistry events;
    server::ScanReuse scans;
    sync::KnownDigests imported;
    // Declared after everything its tasks reach, so it is closed (every task ended) before any of
    // that goes, as the window closes its own.
    desktop::Runtime runtime;
    desktop::AppHandle handle;

    explicit Shell(const fs::path& app_data) : state(desktop::AppPaths{data_root(), app_data}) {
        handle.state = &state;
        handle.events = &events;
        handle.runtime = &runtime;
        handle.scans = &scans;
        handle.imported = &imported;
        handle.run_callback = [](std::uint64_t, std::string) {};
        handle.observe_event = [](std::string_view, const std::string&) {};
        handle.launch_uri = [](const std::string&) -> Result<void> { return {}; };
        handle.request_exit = [](int) {};
    }

    // The reply of one command, as the page would get it; a failure is thrown as its text.
    std::string call(std::string_view name, const std::string& args_json) {
        auto args = json::parse_json_value(args_json);
        if (args.is_error())
            throw std::runtime_error("bad arguments: " + args.error().display());
        auto promise = std::make_shared<std::promise<desktop::Reply>>();
        auto reply = promise->get_future();
        if (!desktop::invoke_handler(handle, name, args.value(), [promise](desktop::Reply answer) {
                promise->set_value(std::move(answer));
            }))
            throw std::runtime_error(std::string(name) + " is not a command");
        const desktop::Reply answer = reply.get();
        if (answer.kind != desktop::Reply::Kind::Success)
            throw std::runtime_error(std::string(name) + ": " + answer.text);
        return answer.text;
    }
};

std::string json_path(const fs::path& path) {
    std::string text;
    json::append_json_string(text, path.string());
    return text;
}

std::string member_text(const std::string& reply, std::string_view key) {
    auto value = json::parse_json_value(reply);
    if (value.is_error() || value->find(key) == nullptr || value->find(key)->if_string() == nullptr)
        throw std::runtime_error("no " + std::string(key) + " in " + reply);
    return *value->find(key)->if_string();
}

// ---------------------------------------------------------------------------------------------
// One row's process: the fixture, the shell, the services faked on 127.0.0.1.

struct Row {
    Fixture& f;
    Shell shell;
    sync::test_lookups::FakeLookups lookups;
    FabricStandIn fabric;
    http::testing::LoopbackServer files; // the pack zip and the linked jars
    std::once_flag zip_read;
    std::string pack_zip_bytes; // read at the first request
    std::vector<bool> linked;   // per author jar: the link service knows it

    explicit Row(Fixture& fixture) : f(fixture), shell(fixture.root / "app-data") {
        files.server().Get("/pack.zip", [this](const httplib::Request&, httplib::Response& response) {
            std::call_once(zip_read, [this] { pack_zip_bytes = read_text(f.pack_zip); });
            response.set_content(pack_zip_bytes, "application/zip");
        });
        files.start();
        // The link service knows every other new jar.
        std::vector<fs::path> added;
        for (size_t index = 0; index < f.author_jars.size(); ++index)
            if (f.added[index])
                added.push_back(f.author_jars[index]);
        std::vector<floors::JarDigests> digests;
        if (auto failed = floors::read_jars(added, {floors::JarWork{true, true, false}}, &digests);
            !failed.empty())
            throw std::runtime_error(failed);
        linked.assign(f.author_jars.size(), false);
        for (size_t index = 0, nth = 0; index < f.author_jars.size(); ++index) {
            if (!f.added[index])
                continue;
            if (nth % 2 == 0) {
                lookups.modrinth_files[digests[nth].sha512] = sync::test_lookups::ModrinthFile{
                    files.url("/linked/" + f.author_jars[index].filename().string()), digests[nth].sha256};
                linked[index] = true;
            }
            ++nth;
        }
    }

    desktop::ExportRequest export_request(bool links, std::optional<bool> zip) {
        desktop::ExportRequest request;
        request.source = f.author.string();
        request.use_last_release = true;
        request.prefer_download_links = links;
        request.data_root = data_root();
        request.app_data_dir = f.root / "app-data";
        if (zip) {
            request.output = (f.root / "export-out").string();
            request.advance_release_baseline = true;
            request.create_zip = *zip;
        }
        return request;
    }
};

std::string check(const std::string& failure) {
    if (!failure.empty())
        throw std::runtime_error(failure);
    return "";
}

void remove_added_from_friend(const Fixture& f) {
    for (size_t index = 0; index < f.author_jars.size(); ++index)
        if (f.added[index])
            fs::remove(f.friend_pack / "mods" / f.author_jars[index].filename());
    for (const auto& entry : fs::directory_iterator(f.friend_pack))
        if (entry.path().filename().string().starts_with(".floor"))
            fs::remove_all(entry.path());
}

void restore_author(const Fixture& f) {
    fs::copy_file(f.kept_baseline, f.author / ".kiv" / "release-baseline.json",
                  fs::copy_options::overwrite_existing);
    fs::remove_all(f.root / "export-out");
    fs::remove_all(f.root / "floor-out");
}

// The floor's reading of the author's jars: one read each, SHA-256 and the scan's reading for
// every jar, the lookup values for the new ones when links are asked for.
std::string author_reading(Row& row, bool links) {
    std::vector<floors::JarWork> work;
    for (size_t index = 0; index < row.f.author_jars.size(); ++index)
        work.push_back({true, links && row.f.added[index], true});
    return check(floors::read_jars(row.f.author_jars, work));
}

// The floor of the two lookups: one request to each service with the values.
std::string lookup_requests(Row& row) {
    const auto services = row.lookups.services();
    for (const std::string& base : {services.modrinth_api, services.curseforge_api}) {
        const auto after_scheme = base.find("//") + 2;
        const auto colon = base.find(':', after_scheme);
        const auto slash = base.find('/', colon);
        httplib::Client client("127.0.0.1", std::stoi(base.substr(colon + 1, slash - colon - 1)));
        const std::string path =
            base.substr(slash) + (base == services.modrinth_api ? "/version_files" : "/fingerprints/432");
        auto reply =
            client.Post(path, std::string(64 * row.f.author_jars.size() / 3 + 2, 'x'), "application/json");
        if (!reply)
            throw std::runtime_error("lookup request failed");
    }
    return "";
}

// What an export writes besides the carried jars: the manifest and the advanced baseline.
std::string export_floor(Row& row, bool zip) {
    author_reading(row, true);
    lookup_requests(row);
    const fs::path out = row.f.root / "floor-out";
    fs::create_directories(out / "mods");
    std::vector<std::pair<fs::path, fs::path>> copies;
    for (size_t index = 0; index < row.f.author_jars.size(); ++index)
        if (row.f.added[index] && !row.linked[index])
            copies.emplace_back(row.f.author_jars[index], out / "mods" / row.f.author_jars[index].filename());
    check(floors::copy_files(copies));
    check(
        floors::write_file_synced(out / "kiv-update.json", read_text(row.f.pack_folder / "kiv-update.json")));
    check(floors::write_file_synced(row.f.root / "floor-baseline.json", read_text(row.f.kept_baseline)));
    check(floors::sync_path(out));
    if (zip) {
        const fs::path archive = row.f.root / "floor-out.zip";
        fs::remove(archive);
        check(floors::run_program({"zip", "-0", "-r", "-q", archive.string(), "."}, out));
        check(floors::sync_path(archive));
        check(floors::sync_path(archive.parent_path()));
    }
    return fmt::format("{} carried", copies.size());
}

// The record an import leaves in the target once the jars are in place (.kiv/last-sync.json): a
// file of a hundred bytes through a temporary name, synced, and its folder synced. The folder
// stays from round to round, as the target's .kiv/ does.
std::string sync_record_floor(Row& row) {
    const fs::path folder = row.f.friend_pack / ".kiv-floor";
    fs::create_directories(folder);
    return check(floors::write_file_synced(folder / "last-sync.json",
                                           "{\n  \"change_count\": 100,\n  \"synced_at\": \"unix:1\",\n  "
                                           "\"synced_from\": \"/home/author/pack\",\n  \"version\": 1\n}"));
}

// The friend's side of a pack in a zip: one read of each carried jar out of the archive, its
// SHA-256, one sync of each and of the folder (floors::extract_jars), and the import's record.
std::string unzip_floor(Row& row, const fs::path& zip) {
    check(floors::extract_jars(zip, row.f.friend_pack / ".floor-unzip", row.f.friend_pack / "mods"));
    return sync_record_floor(row);
}

std::string receive_chain(Row& row, const std::string& pack) {
    const std::string target = json_path(row.f.friend_pack);
    row.shell.call("read_update_pack_manifest_cmd", "{\"packPath\":" + pack + "}");
    row.shell.call("preview_import_update_cmd", "{\"targetPath\":" + target + ",\"packPath\":" + pack + "}");
    const std::string imported =
        row.shell.call("import_update_pack_cmd",
                       "{\"targetPath\":" + target + ",\"packPath\":" + pack + ",\"dryRun\":false}");
    row.shell.call("preview_import_update_cmd", "{\"targetPath\":" + target + ",\"packPath\":" + pack + "}");
    return fmt::format("{} reply bytes", imported.size());
}

std::string scan_args(const fs::path& path) {
    return "{\"path\":" + json_path(path) + ",\"includeDisabled\":false}";
}

std::string dry_run_args(const Fixture& f) {
    return "{\"path\":" + json_path(f.server) + ",\"output\":" + json_path(f.root / "server-out") +
           ",\"port\":25565,\"ramMinMb\":2048,\"ramMaxMb\":4096,\"motd\":\"Bench Pack\",\"worldSave\":" +
           json_path(fs::path(save_name)) +
           ",\"replaceWorld\":false,\"dryRun\":true,\"includeDisabled\":false}";
}

struct Workflow {
    std::string name;
    std::function<void(Row&)> prepare; // untimed, before each round of either side
    std::function<std::string(Row&)> kiv;
    std::function<std::string(Row&)> floor;
};

std::vector<Workflow> workflows() {
    const auto nothing = [](Row&) {};
    const auto fresh_author = [](Row& row) { restore_author(row.f); };
    const auto fresh_friend = [](Row& row) {
        remove_added_from_friend(row.f);
        fs::remove_all(row.f.root / "app-data");
    };
    return {
        {"scan", nothing,
         [](Row& row) {
             row.shell.call("scan_instance_cmd", scan_args(row.f.instance));
             return std::string();
         },
         [](Row& row) {
             return check(floors::read_jars(jars_in(row.f.instance / "mods"), {{false, false, true}}));
         }},
        {"baseline (save)", fresh_author,
         [](Row& row) {
             row.shell.call("save_release_baseline_cmd",
                            "{\"sourcePath\":" + json_path(row.f.author) + ",\"includeDisabled\":false}");
             return std::string();
         },
         [](Row& row) {
             author_reading(row, false);
             return check(floors::write_file_synced(row.f.root / "floor-baseline.json",
                                                    read_text(row.f.kept_baseline)));
         }},
        {"send preview", fresh_author,
         [](Row& row) {
             check(desktop::preview_export_update_blocking(row.export_request(false, std::nullopt),
                                                           row.lookups.services())
                           .is_error()
                       ? "preview failed"
                       : "");
             return std::string();
         },
         [](Row& row) { return author_reading(row, false); }},
        {"send preview, links", fresh_author,
         [](Row& row) {
             auto preview = desktop::preview_export_update_blocking(row.export_request(true, std::nullopt),
                                                                    row.lookups.services());
             if (preview.is_error())
                 throw std::runtime_error(preview.error().display());
             return fmt::format("{} carried, {} linked", preview->bundled_files,
                                preview->modrinth_files + preview->curseforge_files);
         },
         [](Row& row) {
             author_reading(row, true);
             return lookup_requests(row);
         }},
        {"export to folder", fresh_author,
         [](Row& row) {
             auto result = desktop::export_update_pack_blocking(row.export_request(true, false),
                                                                row.lookups.services());
             if (result.is_error())
                 throw std::runtime_error(result.error().display());
             return fmt::format("{} written", result->files_written);
         },
         [](Row& row) { return export_floor(row, false); }},
        {"export with zip", fresh_author,
         [](Row& row) {
             auto result =
                 desktop::export_update_pack_blocking(row.export_request(true, true), row.lookups.services());
             if (result.is_error())
                 throw std::runtime_error(result.error().display());
             return fmt::format("{} written", result->files_written);
         },
         [](Row& row) { return export_floor(row, true); }},
        {"receive by zip", fresh_friend,
         [](Row& row) { return receive_chain(row, json_path(row.f.pack_zip)); },
         [](Row& row) { return unzip_floor(row, row.f.pack_zip); }},
        {"receive by folder", fresh_friend,
         [](Row& row) { return receive_chain(row, json_path(row.f.pack_folder)); },
         [](Row& row) {
             (void)read_text(row.f.pack_folder / "kiv-update.json");
             std::vector<std::pair<fs::path, fs::path>> copies;
             for (const auto& jar : jars_in(row.f.pack_folder / "mods"))
                 copies.emplace_back(jar, row.f.friend_pack / "mods" / jar.filename());
             check(floors::copy_files(copies, true));
             return sync_record_floor(row);
         }},
        {"receive by link", fresh_friend,
         [](Row& row) {
             const std::string downloaded =
                 row.shell.call("download_update_pack_from_url_cmd",
                                "{\"url\":" + json_path(row.files.url("/pack.zip")) + "}");
             return receive_chain(row, json_path(member_text(downloaded, "local_path")));
         },
         [](Row& row) {
             const fs::path zip = row.f.friend_pack / ".floor-pack.zip";
             check(floors::download(row.files.port(), "/pack.zip", zip));
             return unzip_floor(row, zip);
         }},
        {"server dry runs (scan + 3)", nothing,
         [](Row& row) {
             row.shell.call("scan_instance_cmd", scan_args(row.f.server));
             for (int round = 0; round < 3; ++round)
                 row.shell.call("generate_server_cmd", dry_run_args(row.f));
             return std::string();
         },
         // A plan also counts the config files the build would copy: one listing of config/ (the
         // filter on their names is a few comparisons each), and looks whether the folder exists.
         [](Row& row) {
             check(floors::read_jars(jars_in(row.f.server / "mods"), {{false, false, true}}));
             const size_t configs = floors::count_regular_files(row.f.server / "config");
             (void)fs::exists(row.f.root / "server-out");
             return fmt::format("{} configs", configs);
         }},
        {"server build",
         [](Row& row) {
             fs::remove_all(row.f.root / "server-out");
             fs::remove_all(row.f.root / "floor-server");
             // As in the window: the instance was scanned and a dry run planned before the press.
             row.shell.call("scan_instance_cmd", scan_args(row.f.server));
             row.shell.call("generate_server_cmd", dry_run_args(row.f));
         },
         // The command would fetch the launcher from the real service; its blocking work is given
         // the stand-in instead, with the options the command reads and the shell's kept scans, as
         // the command hands them on.
         [](Row& row) {
             auto built = server::generate_server(row.f.server, build_options(row.f, false), row.shell.scans,
                                                  row.fabric.service());
             if (built.is_error())
                 throw std::runtime_error(built.error().display());
             return fmt::format("{} mods", built->mods_copied);
         },
         [](Row& row) {
             const fs::path out = row.f.root / "floor-server";
             std::vector<std::pair<fs::path, fs::path>> copies;
             for (const auto& [source, place] : row.f.server_copies) {
                 fs::create_directories((out / place).parent_path());
                 copies.emplace_back(source, out / place);
             }
             check(floors::download(row.fabric.meta.port(),
                                    "/v2/versions/loader/1.20.1/0.16.10/1.0.1/server/jar",
                                    out / "fabric-server-launch.jar"));
             check(floors::copy_files(copies));
             for (const char* name : {"eula.txt", "server.properties", "start.sh", "start.bat"})
                 check(floors::write_file_synced(out / name, std::string(300, 's')));
             return fmt::format("{} files", copies.size());
         }},
    };
}

// ---------------------------------------------------------------------------------------------
// The measuring.

struct Side {
    std::vector<double> ms;
    uint64_t read = 0;    // rchar of the median-free last round
    uint64_t peak_kb = 0; // VmHWM, the largest of the rounds, or a child program's when larger
    char note[96] = {};
};

struct RowReport {
    bool ok = false;
    size_t processors = 0;
    double kiv_ms = 0, floor_ms = 0;
    double kiv_read_mb = 0, floor_read_mb = 0;
    double kiv_peak_mb = 0, floor_peak_mb = 0;
    char note[160] = {};
};

uint64_t read_chars() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

uint64_t peak_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:"))
            return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

uint64_t children_peak_kb() {
    struct rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<uint64_t>(usage.ru_maxrss);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

size_t limit_processors(size_t count) {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 0;
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    size_t kept = 0;
    for (int processor = 0; processor < CPU_SETSIZE && kept < count; ++processor)
        if (CPU_ISSET(processor, &allowed)) {
            CPU_SET(processor, &narrowed);
            ++kept;
        }
    return ::sched_setaffinity(0, sizeof narrowed, &narrowed) == 0 ? kept : 0;
}

std::string time_side(Row& row, const Workflow& workflow, bool kiv, Side& side) {
    workflow.prepare(row);
    reset_peak();
    const uint64_t children_before = children_peak_kb();
    const uint64_t read_before = read_chars();
    const auto start = std::chrono::steady_clock::now();
    std::string note = kiv ? workflow.kiv(row) : workflow.floor(row);
    side.ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    side.read = read_chars() - read_before;
    side.peak_kb = std::max(side.peak_kb, peak_kb());
    if (children_peak_kb() > children_before)
        side.peak_kb = std::max(side.peak_kb, children_peak_kb());
    return note;
}

RowReport run_row(Fixture& f, const Workflow& workflow, size_t processors, int rounds) {
    RowReport report;
    if (processors != 0)
        limit_processors(processors);
    report.processors = floors::usable_processors();
    ::setenv("KIV_CURSEFORGE_API_KEY", "bench-key", 1);
    try {
        load_fixture(f);
        Row row(f);
        Side kiv, floor;
        // One untimed round of each warms the page cache and the shell's first-call costs.
        time_side(row, workflow, true, kiv);
        time_side(row, workflow, false, floor);
        kiv = {};
        floor = {};
        std::string note;
        for (int round = 0; round < rounds; ++round) {
            note = time_side(row, workflow, true, kiv);
            time_side(row, workflow, false, floor);
        }
        workflow.prepare(row);
        report.kiv_ms = median(kiv.ms);
        report.floor_ms = median(floor.ms);
        report.kiv_read_mb = static_cast<double>(kiv.read) / mib;
        report.floor_read_mb = static_cast<double>(floor.read) / mib;
        report.kiv_peak_mb = static_cast<double>(kiv.peak_kb) / 1024;
        report.floor_peak_mb = static_cast<double>(floor.peak_kb) / 1024;
        std::snprintf(report.note, sizeof report.note, "%s", note.c_str());
        report.ok = true;
    } catch (const std::exception& error) {
        std::snprintf(report.note, sizeof report.note, "failed: %s", error.what());
    }
    return report;
}

// Runs `work` in a child process and hands back what it wrote into the pipe.
template <typename T> bool in_child(T& out, const std::function<T()>& work) {
    int ends[2];
    if (::pipe(ends) != 0)
        return false;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::close(ends[0]);
        const T result = work();
        const bool whole = ::write(ends[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
        ::_exit(whole ? 0 : 1);
    }
    ::close(ends[1]);
    const ssize_t got = ::read(ends[0], &out, sizeof out);
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return got == static_cast<ssize_t>(sizeof out) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Made {
    char failure[512] = {};
};

} // namespace

int first_screen_rows(int rounds); // first_screen.cpp

} // namespace kiv::bench

int main(int argc, char** argv) {
    using namespace kiv::bench;
    std::vector<size_t> sizes{30, 300};
    double scale = 1.0;
    int rounds = 3;
    std::string only;
    fs::path work = fs::temp_directory_path();
    bool first_screen = true;
    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        const bool has_value = index + 1 < argc;
        if (option == "--jars" && has_value) {
            sizes.clear();
            std::istringstream list(argv[++index]);
            for (std::string size; std::getline(list, size, ',');)
                sizes.push_back(std::strtoull(size.c_str(), nullptr, 10));
        } else if (option == "--scale" && has_value)
            scale = std::strtod(argv[++index], nullptr);
        else if (option == "--rounds" && has_value)
            rounds = std::max(1, std::atoi(argv[++index]));
        else if (option == "--only" && has_value)
            only = argv[++index];
        else if (option == "--work" && has_value)
            work = argv[++index];
        else if (option == "--no-window")
            first_screen = false;
        else {
            std::fputs("usage: kiv_bench [--jars 30,300] [--scale S] [--rounds R] [--only TEXT] [--work DIR] "
                       "[--no-window]\n",
                       stderr);
            return 2;
        }
    }
    const size_t all = floors::usable_processors();
    fmt::print(
        "KIV beside floors with none of its code; medians of {} rounds after one warm-up, interleaved.\n"
        "read: bytes the process read (rchar); peak: its largest resident memory (VmHWM).\n\n",
        rounds);
    fmt::print("{:<28} {:>5} {:>4} {:>9} {:>9} {:>6} {:>9} {:>9} {:>8} {:>8}  {}\n", "workflow", "jars",
               "cpus", "KIV ms", "floor ms", "ratio", "KIV MB rd", "flr MB rd", "KIV pk", "flr pk", "note");
    int failures = 0;
    for (const size_t jars : sizes) {
        Fixture fixture(work / fmt::format("kiv-bench-{}-jars-x{}", jars, scale));
        Made made;
        if (!fs::exists(fixture.root / ".complete")) {
            fmt::print("(making the {}-jar fixture in {} ...)\n", jars, fixture.root.string());
            if (!in_child<Made>(made,
                                [&] {
                                    Made result;
                                    std::snprintf(result.failure, sizeof result.failure, "%s",
                                                  make_fixture(fixture, jars, scale).c_str());
                                    return result;
                                }) ||
                made.failure[0] != '\0') {
                fmt::print("the {}-jar fixture could not be made: {}\n", jars, made.failure);
                ++failures;
                continue;
            }
        }
        for (const auto& workflow : workflows()) {
            if (!only.empty() && workflow.name.find(only) == std::string::npos)
                continue;
            for (const size_t processors : {size_t{0}, size_t{3}}) {
                if (processors != 0 && processors >= all)
                    continue;
                RowReport report;
                if (!in_child<RowReport>(report,
                                         [&] { return run_row(fixture, workflow, processors, rounds); }))
                    std::snprintf(report.note, sizeof report.note, "the row's process failed");
                if (!report.ok) {
                    ++failures;
                    fmt::print("{:<28} {:>5} {:>4} {}\n", workflow.name, jars,
                               processors == 0 ? all : processors, report.note);
                    continue;
                }
                fmt::print("{:<28} {:>5} {:>4} {:>9.1f} {:>9.1f} {:>5.2f}x {:>9.1f} {:>9.1f} {:>8.1f} "
                           "{:>8.1f}  {}\n",
                           workflow.name, jars, report.processors, report.kiv_ms, report.floor_ms,
                           report.kiv_ms / std::max(report.floor_ms, 0.001), report.kiv_read_mb,
                           report.floor_read_mb, report.kiv_peak_mb, report.floor_peak_mb, report.note);
                std::fflush(stdout);
            }
        }
    }
    if (first_screen && (only.empty() || std::string("first screen").find(only) != std::string::npos))
        failures += first_screen_rows(rounds);
    return failures == 0 ? 0 : 1;
}
