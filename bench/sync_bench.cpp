// The pack jobs beside their floors, in one run: the export preview, the export to a folder and
// with its zip, the zip step alone, the import of an update and the release baseline, each next to
// what the same work costs with the system's own tools (openssl's SHA-256 on every core, cp and
// zip -0). The fixture beside the generated instance (a baseline without every third jar, a target
// and two update packs of 20 changed jars) is made once and reused.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/copier.h"
#include "bench/harness.h"
#include "core/model/update_pack.h"
#include "core/parallel/parallel_map.h"
#include "core/sync/apply.h"
#include "core/sync/download.h"
#include "core/sync/export.h"
#include "core/sync/release.h"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;

// This is an upper limit. An instance with fewer jars has all of them named by the packs, so the
// notes print the real count, named_jars.size(), beside row titles that say 20.
constexpr size_t imported_jars = 20;

// Two steps up from this source file is the folder that holds bench/. The path is the one the
// compiler was given, so the sources must still be there at run time, and a relative one resolves
// against the working directory.
fs::path shipped_data_dir() { return fs::path(__FILE__).parent_path().parent_path(); }

// Makes one shell word of a path for the commands handed to shell(). Inside single quotes only the
// quote itself is special, so it is closed, escaped and opened again: it's becomes 'it'\''s'.
// Every path put into a command here goes through this.
std::string quoted(const fs::path& path) {
    std::string text = "'";
    for (const char c : path.string())
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// Links a file where that works (the fixture then costs no disk), else copies it.
void link_or_copy(const fs::path& from, const fs::path& to) {
    std::error_code error;
    // The error code overload keeps a failed link, such as one across file systems or onto an
    // existing name, from throwing, and the copy takes over. A linked file shares its bytes with
    // the source, so nothing may later write into it in place.
    fs::create_hard_link(from, to, error);
    if (error)
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    // The parent folders are made first because an output stream does not create them. The file is
    // then truncated in place, so a path that is a hard link would change its other names too; the
    // callers here write only to files that are to own their bytes.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The folders stay on disk between runs, while this struct and its two jar lists are worked out
// anew in each process. Both lists must therefore follow from the instance's jars alone.
struct SyncFixture {
    fs::path root;
    fs::path baseline;                // the instance without every third jar: those are new in the source
    fs::path target;                  // the instance again, the jars the packs name as copies of their own
    fs::path new_pack;                // 20 jars in new versions
    fs::path old_pack;                // the same 20 jars as the target had them
    std::vector<fs::path> new_jars;   // the source jars the baseline lacks
    std::vector<fs::path> named_jars; // the target's jars the packs name
};

// Writes one importable pack folder from (file name, bytes) pairs: the jars under mods/, then a
// manifest with one Updated entry for each. The new and the old pack both come from here, so they
// differ only in their jars' bytes and digests.
void write_pack(const fs::path& pack, const std::vector<std::pair<std::string, std::string>>& jars) {
    model::UpdatePackManifest manifest;
    manifest.generated_at = "unix:1700000000";
    manifest.source_path = "/home/author/pack";
    manifest.baseline_path = "/home/author/pack/.kiv/release-baseline.json";
    for (const auto& [name, bytes] : jars) {
        write_bytes(pack / "mods" / name, bytes);
        model::ModDeltaEntry change;
        change.kind = model::ChangeKind::Updated;
        change.file_name = name;
        change.mod_id = "unknown";
        // Hashed from the same bytes that were just written, so the manifest always agrees with
        // the jar beside it.
        change.sha256 = sync::sha256_hex(bytes);
        manifest.changes.push_back(std::move(change));
    }
    write_bytes(pack / "kiv-update.json", model::write_update_pack_manifest_json(manifest));
}

const SyncFixture& fixture(const BenchContext& context) {
    // The lambda runs at the first call only, and every later call in the process gets that same
    // fixture, whatever context it passes. If making it throws, the static stays unset and the
    // next call tries again.
    static const SyncFixture made = [&] {
        SyncFixture f;
        // Only the last part of the instance's path goes into the name. A finished fixture is
        // taken as it is, without comparing its jars, so delete this folder after changing an
        // instance that keeps its name.
        f.root = fs::temp_directory_path() / ("kiv-bench-sync-" + context.instance.filename().string());
        f.baseline = f.root / "baseline";
        f.target = f.root / "target";
        f.new_pack = f.root / "pack-new";
        f.old_pack = f.root / "pack-old";
        // Both lists are filled before the check for a finished fixture, since a reused one needs
        // them as well. Ten jars give the new ones at index 2, 5 and 8; the test has to stay the
        // opposite of the one that fills the baseline below.
        for (size_t index = 0; index < context.jars.size(); ++index)
            if (index % 3 == 2)
                f.new_jars.push_back(context.jars[index]);
        // Spreads the named jars over the instance. With 300 jars the step is 15 and indexes 0, 15
        // up to 285 are taken; with 50 it is 2 and the loop stops at index 38; with 10 the
        // division gives 0, which max raises to 1 so that the loop advances.
        const size_t step = std::max<size_t>(1, context.jars.size() / imported_jars);
        for (size_t index = 0; index < context.jars.size() && f.named_jars.size() < imported_jars;
             index += step)
            f.named_jars.push_back(f.target / "mods" / context.jars[index].filename());
        // The marker is the last thing written, so a folder without it was left half made. It is
        // then removed whole and built from the start, which also lets the plain copies below
        // assume that nothing is in their way.
        if (fs::exists(f.root / ".complete"))
            return f;
        fs::remove_all(f.root);
        for (const fs::path& side : {f.baseline, f.target}) {
            fs::create_directories(side / "mods");
            fs::copy_file(context.instance / "minecraftinstance.json", side / "minecraftinstance.json");
        }
        std::vector<std::pair<std::string, std::string>> new_versions;
        std::vector<std::pair<std::string, std::string>> old_versions;
        for (size_t index = 0; index < context.jars.size(); ++index) {
            const fs::path& jar = context.jars[index];
            if (index % 3 != 2)
                link_or_copy(jar, f.baseline / "mods" / jar.filename());
            const fs::path in_target = f.target / "mods" / jar.filename();
            // Jars the packs do not name are only linked, as the import has no new bytes for them.
            // The named ones fall through to real copies.
            if (std::find(f.named_jars.begin(), f.named_jars.end(), in_target) == f.named_jars.end()) {
                link_or_copy(jar, in_target);
                continue;
            }
            // The import writes over these, so they must not share their bytes with the instance.
            const std::string bytes = read_bytes(jar);
            write_bytes(in_target, bytes);
            old_versions.emplace_back(jar.filename().string(), bytes);
            // The new version is the old jar with 4096 bytes added, so it differs in digest and in
            // size. target_has_new_versions relies on exactly this difference; change both
            // together.
            new_versions.emplace_back(jar.filename().string(), bytes + std::string(4096, 'n'));
        }
        write_pack(f.new_pack, new_versions);
        write_pack(f.old_pack, old_versions);
        std::ofstream(f.root / ".complete") << "done\n";
        return f;
    }();
    return made;
}

// Sets the convention of the helpers here: an empty string means success, and anything else is the
// text to show. The number printed is the raw value from std::system, not a decoded exit code.
std::string shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return status == 0 ? "" : fmt::format("failed ({}): {}", status, command);
}

// SHA-256 of the jars in the given folders by openssl, sixteen files per process, a process per
// processor the benchmark may use.
std::string openssl_hashing(const std::vector<fs::path>& folders) {
    // The names travel separated by null bytes, so spaces and quotes in them survive. Forty jars
    // make three openssl runs, of 16, 16 and 8 files.
    std::string command = "find";
    for (const auto& folder : folders)
        command += " " + quoted(folder);
    command += fmt::format(" -name '*.jar' -print0 | xargs -0 -P{} -n16 openssl dgst -sha256 >/dev/null",
                           usable_processors());
    return shell(command);
}

std::string copy_jars(const std::vector<fs::path>& jars, const fs::path& folder) {
    // Emptied first, so every round creates the same files instead of writing over the last
    // round's. Only the given folder goes: called with export/mods, it leaves whatever else is in
    // export/.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // One cp process takes all the jars. With an empty list it would get the folder as its only
    // argument and refuse, which comes back as a failure text.
    std::string command = "cp";
    for (const auto& jar : jars)
        command += " " + quoted(jar);
    return shell(command + " " + quoted(folder));
}

// The export and the import beside the copier (copier.h), every file into one folder.
std::string parallel_copier(const std::vector<fs::path>& files, const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<std::pair<fs::path, fs::path>> copies;
    for (const fs::path& file : files)
        copies.emplace_back(file, folder / file.filename());
    // The qualifier is needed: an unqualified call would find the function being defined here,
    // which hides the one from copier.h.
    return bench::parallel_copier(copies);
}

std::string note_or(const std::string& failure, const std::string& note) {
    return failure.empty() ? note : failure;
}

// The exports and their floors share this folder, and the zip step rows pack whatever the last of
// them left in it.
fs::path export_folder(const SyncFixture& f) { return f.root / "export"; }

// The bool exists so that its initialiser runs at program start and registers the row. Each
// callback returns the row's note, or a text starting with "failed" when a step did not succeed.
const bool preview_floor_row =
    register_bench(50, "floor: openssl sha256 src+base", [](const BenchContext& context) {
        const auto& f = fixture(context);
        return note_or(openssl_hashing({context.instance / "mods", f.baseline / "mods"}),
                       "every jar of both sides");
    });

const bool preview_row = register_bench(51, "export preview (folder)", [](const BenchContext& context) {
    const auto& f = fixture(context);
    auto result = sync::preview_export_update(context.instance, model::PackSide::Client, f.baseline,
                                              sync::DeltaOptions{shipped_data_dir(), false, false},
                                              sync::PreferDownloadLinks::No, std::nullopt);
    if (result.is_error())
        return "failed: " + result.error().display();
    return fmt::format("{} changes, {} carried", result->delta.changes.size(), result->bundled_files);
});

const bool folder_floor_row = register_bench(52, "floor: sha256 + cp", [](const BenchContext& context) {
    const auto& f = fixture(context);
    auto failed = openssl_hashing({context.instance / "mods", f.baseline / "mods"});
    // Each step runs only while the text is still empty, so the first failure is the one reported.
    if (failed.empty())
        failed = copy_jars(f.new_jars, export_folder(f) / "mods");
    return note_or(failed, fmt::format("{} jars copied", f.new_jars.size()));
});

std::string run_export(const BenchContext& context, bool create_zip) {
    const auto& f = fixture(context);
    // Both kinds of export start from no folder at all, so neither a floor's jars nor an earlier
    // export's files are there to be found or skipped.
    fs::remove_all(export_folder(f));
    sync::ExportOptions options;
    options.data_dir = shipped_data_dir();
    options.create_zip = create_zip;
    auto result = sync::export_update_pack(context.instance, model::PackSide::Client, f.baseline,
                                           export_folder(f), options);
    if (result.is_error())
        return "failed: " + result.error().display();
    std::string note = fmt::format("{} jars written", result->files_written);
    // The size is added only when the result names a zip. It is counted in units of 1 << 20 bytes,
    // so 3145728 bytes print as 3.0 MB.
    if (result->zip_path)
        note +=
            fmt::format(", zip {:.1f} MB", static_cast<double>(fs::file_size(*result->zip_path)) / (1 << 20));
    return note;
}

const bool folder_export_row = register_bench(
    53, "export to folder", [](const BenchContext& context) { return run_export(context, false); });

std::string zip_stored(const SyncFixture& f) {
    const fs::path zip = f.root / "export.zip";
    // zip adds to an archive that already exists, so the old one has to go for each round to do
    // the full work.
    fs::remove(zip);
    // Changing into the folder keeps the entry names relative to it. The archive lies outside that
    // folder, so it cannot pack itself.
    return shell("cd " + quoted(export_folder(f)) + " && zip -0 -r -q " + quoted(zip) + " .");
}

const bool zip_floor_row = register_bench(54, "floor: sha256 + cp + zip -0", [](const BenchContext& context) {
    const auto& f = fixture(context);
    auto failed = openssl_hashing({context.instance / "mods", f.baseline / "mods"});
    if (failed.empty())
        failed = copy_jars(f.new_jars, export_folder(f) / "mods");
    if (failed.empty())
        failed = zip_stored(f);
    return note_or(
        failed,
        fmt::format("zip {:.1f} MB", static_cast<double>(fs::file_size(f.root / "export.zip")) / (1 << 20)));
});

const bool zip_export_row = register_bench(
    55, "export with zip", [](const BenchContext& context) { return run_export(context, true); });

// The export with its zip as a user gets it who starts the program on three processors, beside
// the same floor on those three (openssl then runs three processes at a time).
const bool limited_zip_floor_row =
    register_bench(58, "floor: sha256+cp+zip -0, 3 processors", [](const BenchContext& context) {
        // The limit has to come before the hashing, because openssl_hashing asks for the usable
        // processors when it builds its command.
        const size_t processors = limit_processors(3);
        const auto& f = fixture(context);
        auto failed = openssl_hashing({context.instance / "mods", f.baseline / "mods"});
        if (failed.empty())
            failed = copy_jars(f.new_jars, export_folder(f) / "mods");
        if (failed.empty())
            failed = zip_stored(f);
        return note_or(failed,
                       fmt::format("{} processors, zip {:.1f} MB", processors,
                                   static_cast<double>(fs::file_size(f.root / "export.zip")) / (1 << 20)));
    });

const bool limited_zip_export_row =
    register_bench(59, "export with zip, 3 processors", [](const BenchContext& context) {
        // A statement of its own, since the order in which a call's arguments are evaluated is not
        // fixed and the limit must hold before run_export starts.
        const size_t processors = limit_processors(3);
        return fmt::format("{} processors; {}", processors, run_export(context, true));
    });

const bool zip_step_floor_row =
    register_bench(56, "floor: zip -0 of the pack", [](const BenchContext& context) {
        const auto& f = fixture(context);
        // Lets the row run without an export before it. The folder then holds the new jars alone,
        // without the other files an export writes.
        if (!fs::exists(export_folder(f) / "mods"))
            (void)copy_jars(f.new_jars, export_folder(f) / "mods");
        return note_or(zip_stored(f), "");
    });

const bool zip_step_row = register_bench(57, "zip_folder of the pack", [](const BenchContext& context) {
    const auto& f = fixture(context);
    if (!fs::exists(export_folder(f) / "mods"))
        (void)copy_jars(f.new_jars, export_folder(f) / "mods");
    // A name apart from the floor's export.zip, so neither row touches the other's archive.
    const fs::path zip = f.root / "export-kiv.zip";
    std::vector<std::string> names;
    std::error_code error;
    // The walk over the folder is part of this row, as zip -r does its own in the floor. Names are
    // made relative to the folder, for example mods/a.jar, and directories get no entry of their
    // own. The first error ends the walk.
    for (fs::recursive_directory_iterator it(export_folder(f), error), end; !error && it != end;
         it.increment(error))
        if (it->is_regular_file(error))
            names.push_back(it->path().lexically_relative(export_folder(f)).string());
    auto zipped = sync::zip_folder(export_folder(f), zip, names);
    if (zipped.is_error())
        return "failed: " + zipped.error().display();
    return fmt::format("zip {:.1f} MB", static_cast<double>(fs::file_size(zip)) / (1 << 20));
});

// The target holds the old versions after the old pack and the new ones after the new pack; each
// round imports the pack that changes it, so every round copies and hashes the same 20 jars.
bool target_has_new_versions(const SyncFixture& f) {
    // Reads the state from the disk, so it also holds in a later run that finds the target as the
    // last import left it. The first named jar stands for all of them, so there must be at least
    // one. If the old pack's jar has 10000 bytes, a target jar of 14096 means the new versions are
    // in.
    return fs::file_size(f.named_jars.front()) ==
           fs::file_size(f.old_pack / "mods" / f.named_jars.front().filename()) + 4096;
}

const bool import_floor_row =
    register_bench(60, "floor: cp + sha256 of 20 jars", [](const BenchContext& context) {
        const auto& f = fixture(context);
        // Takes the pack the next import would take, but copies to a folder of its own. The target
        // stays as it is, so repeated floor rounds use the same pack.
        const fs::path pack = target_has_new_versions(f) ? f.old_pack : f.new_pack;
        std::string command = "cp";
        for (const auto& jar : f.named_jars)
            command += " " + quoted(pack / "mods" / jar.filename());
        const fs::path copies = f.root / "import-floor";
        fs::create_directories(copies);
        auto failed = shell(command + " " + quoted(copies));
        if (failed.empty())
            failed = openssl_hashing({copies});
        return note_or(failed, fmt::format("{} jars", f.named_jars.size()));
    });

const bool import_row = register_bench(61, "import of 20 changed jars", [](const BenchContext& context) {
    const auto& f = fixture(context);
    const fs::path pack = target_has_new_versions(f) ? f.old_pack : f.new_pack;
    // A real import, not a dry run: it changes the target's jars, and that is what makes the next
    // call choose the other pack. A dry run would leave the same pack to be chosen every time.
    auto result = sync::import_update_pack(f.target, model::PackSide::Client, pack, sync::DryRun::No, {});
    if (result.is_error())
        return "failed: " + result.error().display();
    return fmt::format("{} copied, {} errors", result->copied.size(), result->errors.size());
});

const bool baseline_floor_row =
    register_bench(62, "floor: openssl sha256 of the pack", [](const BenchContext& context) {
        // The baseline is built from the instance alone, so only that side is hashed and the
        // fixture is not needed.
        return note_or(openssl_hashing({context.instance / "mods"}), "");
    });

const bool baseline_row = register_bench(63, "release baseline (build)", [](const BenchContext& context) {
    // The record is only built and counted here; the row itself does not store it.
    auto record = sync::build_release_baseline(context.instance, model::PackSide::Client,
                                               model::ScanOptions{shipped_data_dir(), false}, std::nullopt);
    if (record.is_error())
        return "failed: " + record.error().display();
    return fmt::format("{} mods", record->mods.size());
});

// The export and the import beside the copier that copies, syncs and renames on every core (with
// the same hashing as their other floors), on all processors and on three.
std::string export_floor(const BenchContext& context) {
    const auto& f = fixture(context);
    auto failed = openssl_hashing({context.instance / "mods", f.baseline / "mods"});
    if (failed.empty())
        failed = parallel_copier(f.new_jars, export_folder(f) / "mods");
    return note_or(failed, fmt::format("{} jars copied", f.new_jars.size()));
}

std::string import_floor(const BenchContext& context) {
    const auto& f = fixture(context);
    const fs::path pack = target_has_new_versions(f) ? f.old_pack : f.new_pack;
    std::vector<fs::path> jars;
    for (const auto& jar : f.named_jars)
        jars.push_back(pack / "mods" / jar.filename());
    // Unlike the cp floor of the import, which writes over its earlier copies, this one empties
    // import-floor first. The hashing then reads the fresh copies, not the pack's own jars.
    auto failed = parallel_copier(jars, f.root / "import-floor");
    if (failed.empty())
        failed = openssl_hashing({f.root / "import-floor"});
    return note_or(failed, fmt::format("{} jars", jars.size()));
}

std::string run_import(const BenchContext& context) {
    const auto& f = fixture(context);
    const fs::path pack = target_has_new_versions(f) ? f.old_pack : f.new_pack;
    // Works on the same target as the other import row, so the two take turns with the packs:
    // whichever runs next reads from the disk which versions are in place.
    auto result = sync::import_update_pack(f.target, model::PackSide::Client, pack, sync::DryRun::No, {});
    if (result.is_error())
        return "failed: " + result.error().display();
    return fmt::format("{} copied, {} errors", result->copied.size(), result->errors.size());
}

const bool export_copier_floor_row = register_bench(80, "floor: sha256 + copier on every core", export_floor);
const bool export_copier_row =
    register_bench(81, "export to folder (beside the copier)",
                   [](const BenchContext& context) { return run_export(context, false); });
const bool export_copier_floor_3_row =
    register_bench(82, "floor: sha256 + copier, 3 processors", [](const BenchContext& context) {
        // Set before the floor starts, so that the hashing and the copier both run under the
        // limit.
        limit_processors(3);
        return export_floor(context);
    });
const bool export_copier_3_row =
    register_bench(83, "export to folder, 3 processors", [](const BenchContext& context) {
        limit_processors(3);
        return run_export(context, false);
    });
const bool import_copier_floor_row = register_bench(84, "floor: copier + sha256 of 20 jars", import_floor);
const bool import_copier_row = register_bench(85, "import of 20 jars (beside the copier)", run_import);

} // namespace
} // namespace kiv::bench
