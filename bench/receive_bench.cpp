// The receiving side and the work done once per request, beside their floors: the link lookup's
// values of every jar (one read computing SHA-512 and the CurseForge fingerprint, on every core,
// by plain threads and OpenSSL with no code of ours), three server dry runs after a scan beside
// the scan alone, the receive-by-link chain (download, manifest, preview, import, preview) with
// the bytes it writes to temporary folders, and a linked jar's import with the bytes it reads.
// Reads and writes are the process's own counts (/proc/self/io).

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "bench/harness.h"
#include "core/http/test_server.h"
#include "core/model/update_pack.h"
#include "core/scan/scan.h"
#include "core/server/generate.h"
#include "core/server/scan_reuse.h"
#include "core/sync/apply.h"
#include "core/sync/delivery.h"
#include "core/sync/download.h"
#include "core/sync/import_plan.h"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;

// Two parents lead from bench/receive_bench.cpp to the repository root. __FILE__ is fixed when
// compiling, so the source tree must still be reachable under that path when the bench runs.
fs::path shipped_data_dir() { return fs::path(__FILE__).parent_path().parent_path(); }

// The counts run from the start of the process, so only the difference of two readings says
// anything about a single step.
struct Io {
    uint64_t read = 0;
    uint64_t written = 0;
};

// Picks two lines out of the file and skips the others. rchar and wchar count the bytes passed
// through read and write calls, so data served from the page cache counts too. If the file can't
// be opened, both fields stay 0.
Io process_io() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    Io io;
    // Extraction stops at white space, so the key keeps its colon: "rchar: 512" gives "rchar:" and
    // 512. The loop ends when no further pair can be read.
    while (in >> key >> value) {
        if (key == "rchar:")
            io.read = value;
        else if (key == "wchar:")
            io.written = value;
    }
    return io;
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

uint64_t total_size(const std::vector<fs::path>& files) {
    uint64_t bytes = 0;
    for (const auto& file : files)
        bytes += fs::file_size(file);
    return bytes;
}

// The floor of the lookup: each jar read whole once, its SHA-512 by OpenSSL and the published
// MurmurHash2 (seed 1) of its bytes without white space, a thread per usable processor.
uint32_t floor_murmur(const unsigned char* data, size_t length) {
    constexpr uint32_t m = 0x5bd1e995;
    // The length goes into the start value, so it must be the count left after the white space is
    // removed, not the file's size.
    uint32_t h = 1 ^ static_cast<uint32_t>(length);
    for (; length >= 4; data += 4, length -= 4) {
        // Building the word byte by byte gives the same little-endian value on every machine and
        // needs no alignment: bytes 01 02 03 04 become 0x04030201.
        uint32_t k =
            uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
        k *= m;
        k ^= k >> 24;
        k *= m;
        h = h * m ^ k;
    }
    // Zero to three bytes are left here. The cases fall through so that three bytes are all mixed
    // in before the single multiplication; with none left, h stays as it is.
    switch (length) {
    case 3: h ^= uint32_t(data[2]) << 16; [[fallthrough]];
    case 2: h ^= uint32_t(data[1]) << 8; [[fallthrough]];
    case 1: h ^= uint32_t(data[0]); h *= m;
    }
    h ^= h >> 13;
    h *= m;
    return h ^ (h >> 15);
}

// The threads share the counter, the jar list and the digest method by reference, so they must all
// be joined before this function returns.
std::string lookup_floor(const std::vector<fs::path>& jars) {
    std::atomic<size_t> next{0};
    std::atomic<uint32_t> mixed{0};
    std::vector<std::thread> threads;
    // Fetched once and shared, so that the threads don't look the algorithm up again for each jar.
    const EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
    for (size_t worker = 0; worker < usable_processors(); ++worker)
        threads.emplace_back([&] {
            // next++ hands out each index once, so a thread that drew small jars simply takes more
            // of them. Each thread stops at its first index past the end: with 5 jars and 2
            // threads the counter finishes at 7.
            for (size_t index = next++; index < jars.size(); index = next++) {
                std::string bytes(fs::file_size(jars[index]), '\0');
                std::ifstream(jars[index], std::ios::binary)
                    .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned length = 0;
                EVP_Digest(bytes.data(), bytes.size(), digest, &length, sha512, nullptr);
                // This must come after the digest: SHA-512 covers the file's bytes as they are,
                // while the fingerprint leaves out tab, line feed, carriage return and space.
                // Erasing in place saves a second buffer.
                std::erase_if(bytes, [](char c) { return c == 9 || c == 10 || c == 13 || c == 32; });
                // XOR gives the same result whichever thread finishes first.
                mixed ^= floor_murmur(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) ^
                         digest[0];
            }
        });
    for (auto& thread : threads)
        thread.join();
    return fmt::format("{} jars, {} threads", jars.size(), threads.size());
}

// Describes every jar as an added file and lets decide_delivery work through the list. A ratio
// near 1.00x means the jars were read once; reading each of them twice would show about 2.00x.
std::string lookup_row(const BenchContext& context) {
    std::vector<model::ModDeltaEntry> changes;
    for (const auto& jar : context.jars) {
        model::ModDeltaEntry change;
        change.kind = model::ChangeKind::Added;
        change.file_name = jar.filename().string();
        change.source_path = jar.string();
        changes.push_back(std::move(change));
    }
    // No service answers there and no CurseForge key is given: the row is the jars' reading.
    const sync::LookupServices nowhere{"http://127.0.0.1:9/v2", "http://127.0.0.1:9/v1"};
    // Taken once the change list is ready, so that only the decide_delivery call lies between the
    // two readings.
    const Io before = process_io();
    const sync::DeliveryCounts counts =
        sync::decide_delivery(changes, sync::PreferDownloadLinks::Yes, std::nullopt, nowhere);
    const Io after = process_io();
    return fmt::format("{} carried, read {:.2f}x the jars", counts.bundled_files,
                       static_cast<double>(after.read - before.read) /
                           static_cast<double>(total_size(context.jars)));
}

// The lookup as it was made before: each jar read twice (streamed for the SHA-512, whole for the
// fingerprint), one jar after another on the calling thread.
const bool lookup_before_row =
    register_bench(69, "link lookup values, one by one", [](const BenchContext& context) {
        // Each value obtained adds 1, so three jars give 6 when nothing fails; a lower number
        // means a hash or a fingerprint is missing.
        size_t values = 0;
        for (const auto& jar : context.jars)
            values += sync::sha512_of_file(jar).has_value() + sync::curseforge_fingerprint(jar).has_value();
        return fmt::format("{} values", values);
    });

const bool lookup_floor_row =
    register_bench(70, "floor: sha512+fingerprint 1 read",
                   [](const BenchContext& context) { return lookup_floor(context.jars); });
const bool lookup_bench_row = register_bench(71, "link lookup values of the jars", lookup_row);
const bool lookup_floor_3_row =
    register_bench(72, "floor: sha512+fingerprint, 3 proc", [](const BenchContext& context) {
        // The limit has to come first, because lookup_floor asks for the number of usable
        // processors as it starts its threads.
        limit_processors(3);
        return lookup_floor(context.jars);
    });
const bool lookup_3_row =
    register_bench(73, "link lookup values, 3 processors", [](const BenchContext& context) {
        limit_processors(3);
        return lookup_row(context);
    });

// Shared by the three dry-run rows so that their times compare. The data directory is the one the
// scans in these rows are given as well.
server::ServerOptions dry_run_options() {
    server::ServerOptions options;
    options.output = fs::temp_directory_path() / "kiv-bench-server-dry-run";
    options.ram_min_mb = 2048;
    options.ram_max_mb = 4096;
    options.dry_run = true;
    options.data_dir = shipped_data_dir();
    return options;
}

const bool one_scan_row = register_bench(74, "scan (before the dry runs)", [](const BenchContext& context) {
    auto report = scan::scan_instance(context.instance, model::ScanOptions{shipped_data_dir(), false});
    return report ? fmt::format("{} mods", report->instance.mods.size())
                  : "failed: " + report.error().display();
});

// The dry runs alone, from a scan kept since the first round.
const bool dry_runs_alone_row =
    register_bench(79, "3 server dry runs from a kept scan", [](const BenchContext& context) {
        // Static, so the scan outlives this call and later rounds can use it. The number printed
        // is therefore a running total over the rounds, not the count of one round.
        static server::ScanReuse scans;
        for (int round = 0; round < 3; ++round)
            if (auto planned = server::generate_server(context.instance, dry_run_options(), scans);
                planned.is_error())
                return "failed: " + planned.error().display();
        return fmt::format("{} scans run", scans.scans_run());
    });

// The dry runs as they were made before: every one a full scan.
const bool dry_runs_before_row =
    register_bench(78, "scan + 3 dry runs, each scanning", [](const BenchContext& context) {
        auto report = scan::scan_instance(context.instance, model::ScanOptions{shipped_data_dir(), false});
        if (report.is_error())
            return "failed: " + report.error().display();
        // No ScanReuse is passed here, unlike in rows 75 and 79, so nothing is carried from one
        // call to the next.
        for (int round = 0; round < 3; ++round)
            if (auto planned = server::generate_server(context.instance, dry_run_options());
                planned.is_error())
                return "failed: " + planned.error().display();
        // The explicit std::string is needed: a lambda without a stated return type must return
        // the same type everywhere, and the failure returns are std::string. The text is fixed,
        // one scan plus three, not a count taken while running.
        return std::string("4 scans");
    });

const bool dry_runs_row = register_bench(75, "scan + 3 server dry runs", [](const BenchContext& context) {
    // Local, so every round starts without a kept scan and pays for its own. The row prints 1 if
    // all three dry runs reuse the first scan, and 4 if none does.
    server::ScanReuse scans;
    auto report = scans.scan(context.instance, model::ScanOptions{shipped_data_dir(), false});
    if (report.is_error())
        return "failed: " + report.error().display();
    for (int round = 0; round < 3; ++round) {
        auto planned = server::generate_server(context.instance, dry_run_options(), scans);
        if (planned.is_error())
            return "failed: " + planned.error().display();
    }
    return fmt::format("{} scans run", scans.scans_run());
});

// The temporary stream is closed at the end of its statement, so the file is complete for whatever
// reads it next, such as the zip command or the import.
void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// file_size throws when the file is missing, so a missing file ends in an exception rather than in
// an empty string.
std::string read_bytes(const fs::path& path) {
    std::string bytes(fs::file_size(path), '\0');
    std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// All values are fixed, with no clock or real path in them, so the manifest's size and content
// don't vary from run to run on their account. Callers add the changes.
model::UpdatePackManifest empty_manifest() {
    model::UpdatePackManifest manifest;
    manifest.generated_at = "unix:1700000000";
    manifest.source_path = "/home/author/pack";
    manifest.baseline_path = "/home/author/pack/.kiv/release-baseline.json";
    return manifest;
}

// An update pack zip carrying 20 of the instance's jars, stored, made once.
struct ReceiveFixture {
    fs::path root;
    std::string zip;
    // The sum of the jars' own sizes, without the manifest or the zip's headers; the receive row
    // sets its temporary writes against it.
    uint64_t carried = 0;
    std::string linked_jar;
    std::string linked_sha256;
};

// The first call builds the fixture and later calls return the same object, whatever context they
// pass. Both rows call this before their first process_io reading, so the building is never
// counted in their bytes.
const ReceiveFixture& receive_fixture(const BenchContext& context) {
    static const ReceiveFixture made = [&] {
        ReceiveFixture f;
        f.root = fs::temp_directory_path() / ("kiv-bench-receive-" + context.instance.filename().string());
        // Clears what an earlier run left, so that neither old jars nor an old pack.zip can slip
        // into this one.
        fs::remove_all(f.root);
        const fs::path pack = f.root / "pack";
        model::UpdatePackManifest manifest = empty_manifest();
        for (size_t index = 0; index < context.jars.size() && index < 20; ++index) {
            const std::string bytes = read_bytes(context.jars[index]);
            const std::string name = context.jars[index].filename().string();
            write_bytes(pack / "mods" / name, bytes);
            model::ModDeltaEntry change;
            change.kind = model::ChangeKind::Added;
            change.file_name = name;
            change.mod_id = "unknown";
            // Hashed from the same bytes that were just written, so the manifest and the packed
            // jar agree.
            change.sha256 = sync::sha256_hex(bytes);
            manifest.changes.push_back(std::move(change));
            f.carried += bytes.size();
        }
        // Written after the loop, when every change is listed, and before the folder is zipped, so
        // that the archive includes it.
        write_bytes(pack / "kiv-update.json", model::write_update_pack_manifest_json(manifest));
        (void)std::system(("cd '" + pack.string() + "' && zip -0 -r -q ../pack.zip .").c_str());
        // The command's exit status is dropped above, so a zip that was not made shows up here, as
        // the exception from file_size.
        f.zip = read_bytes(f.root / "pack.zip");
        f.linked_jar = std::string(64 << 20, '\0');
        // A fixed pattern instead of zeros. The first term alone would repeat every 251 bytes; the
        // second shifts it by one after each 4099. Index 1 gives 131, index 2 gives 262 % 251 =
        // 11.
        for (size_t index = 0; index < f.linked_jar.size(); ++index)
            f.linked_jar[index] = static_cast<char>((index * 131 + index / 4099) % 251);
        f.linked_sha256 = sync::sha256_hex(f.linked_jar);
        return f;
    }();
    return made;
}

const bool receive_row = register_bench(76, "receive by link (5 calls)", [](const BenchContext& context) {
    const auto& f = receive_fixture(context);
    http::testing::LoopbackServer server;
    server.server().Get("/pack.zip", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(f.zip, "application/zip");
    });
    server.start();
    const fs::path round = f.root / "round";
    // Each round must import into an empty mods folder, without the jars or the cached download of
    // the round before.
    fs::remove_all(round);
    fs::create_directories(round / "target" / "mods");
    // Read after the fixture, the server and the folders are ready, so that only the five calls
    // count.
    const Io before = process_io();
    auto downloaded = sync::download_update_pack_from_url(server.url("/pack.zip"), round / "app-data");
    if (downloaded.is_error())
        return "failed: " + downloaded.error().display();
    const fs::path pack = downloaded->local_path;
    const fs::path target = round / "target";
    if (auto manifest = sync::read_update_pack_manifest(pack); manifest.is_error())
        return "failed: " + manifest.error().display();
    if (auto preview = sync::preview_import_update(target, model::PackSide::Client, pack); preview.is_error())
        return "failed: " + preview.error().display();
    auto imported = sync::import_update_pack(target, model::PackSide::Client, pack, sync::DryRun::No, {});
    if (imported.is_error())
        return "failed: " + imported.error().display();
    // The same preview again, now against a target that already holds the imported jars.
    if (auto preview = sync::preview_import_update(target, model::PackSide::Client, pack); preview.is_error())
        return "failed: " + preview.error().display();
    const Io after = process_io();
    // What was written besides the cached zip and the jars put into the target: the temporary folders.
    const uint64_t written = after.written - before.written;
    // The min keeps the unsigned subtraction from wrapping. With a zip of 51 and jars of 50, 130
    // written leaves 29 for temporary folders, while 90 written leaves 0 instead of a huge number.
    const uint64_t temporary = written - std::min<uint64_t>(written, f.zip.size() + f.carried);
    return fmt::format("{} copied; temp writes {:.1f} MB = {:.2f}x the {:.1f} MB carried",
                       imported->copied.size(), mib(temporary),
                       static_cast<double>(temporary) / static_cast<double>(f.carried), mib(f.carried));
});

const bool linked_row = register_bench(77, "import of one linked 64 MB jar", [](const BenchContext& context) {
    const auto& f = receive_fixture(context);
    http::testing::LoopbackServer server;
    server.server().Get("/linked.jar", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(f.linked_jar, "application/java-archive");
    });
    server.start();
    const fs::path round = f.root / "linked";
    fs::remove_all(round);
    fs::create_directories(round / "target" / "mods");
    // Built anew each round, because the link in it holds the address of this round's server. The
    // pack is a plain folder with the manifest alone, so the jar's bytes can come only from that
    // link.
    model::UpdatePackManifest manifest = empty_manifest();
    model::ModDeltaEntry change;
    change.kind = model::ChangeKind::Added;
    change.file_name = "linked.jar";
    change.mod_id = "unknown";
    change.sha256 = f.linked_sha256;
    change.delivery = model::Delivery::Download;
    change.download_url = server.url("/linked.jar");
    manifest.changes.push_back(change);
    write_bytes(round / "pack" / "kiv-update.json", model::write_update_pack_manifest_json(manifest));
    const Io before = process_io();
    auto imported = sync::import_update_pack(round / "target", model::PackSide::Client, round / "pack",
                                             sync::DryRun::No, {});
    // Taken straight after the import. About 1.00x means bytes equal to one pass over the jar were
    // read; each further full pass adds 1.
    const Io after = process_io();
    if (imported.is_error())
        return "failed: " + imported.error().display();
    return fmt::format("{} downloaded; read {:.2f}x the jar", imported->downloaded.size(),
                       static_cast<double>(after.read - before.read) /
                           static_cast<double>(f.linked_jar.size()));
});

} // namespace
} // namespace kiv::bench
