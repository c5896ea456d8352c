#include "core/sync/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "core/archive/zip_reader.h"
#include "core/archive/zip_writer.h"
#include "core/base/text.h"
#include "core/platform/case_check.h"
#include "core/platform/files.h"
#include "core/platform/files_at.h"
#include "core/platform/folder_opener.h"
#include "core/platform/leftovers.h"
#include "core/platform/ordered_copies.h"
#include "core/platform/output_folder.h"
#include "core/platform/owned_fd.h"
#include "core/platform/pending_file.h"
#include "core/platform/source_files.h"
#include "core/platform/write_steps.h"
#include "core/sync/compare.h"
#include "core/sync/import_plan.h"
#include "core/sync/internal/digest.h"
#include "core/sync/release.h"
#include "core/sync/resolve.h"

namespace kiv::sync {

namespace fs = std::filesystem;

namespace {

using model::ChangeKind;
using model::Delivery;
using model::ModDeltaEntry;

// The names of a change list end up as file names on the receivers' disks: the carried jar is
// stored under file_name in the pack's mods/, and an import writes, replaces or removes the jars it
// names. A name that could reach outside mods/ (from a hand-edited release baseline, say, or a
// Linux file name holding a backslash) is refused before anything is asked or written, by the
// same test the import applies to what it receives.
Result<void> check_change_names(const std::vector<ModDeltaEntry>& changes) {
    for (const ModDeltaEntry& change : changes) {
        if (!is_plain_file_name(change.file_name))
            return CoreError::other("Jar name is not a plain file name: " + change.file_name);
        if (change.previous_file_name && !is_plain_file_name(*change.previous_file_name))
            return CoreError::other("Jar name is not a plain file name: " + *change.previous_file_name);
    }
    return {};
}

// The import refuses a manifest of more changes than an update pack holds, so the export does not
// write one.
Result<void> check_change_count(const std::vector<ModDeltaEntry>& changes) {
    if (changes.size() > model::manifest_change_limit)
        return CoreError::other("This update has " + std::to_string(changes.size()) +
                                " changes, more than the " + std::to_string(model::manifest_change_limit) +
                                " an update pack holds");
    return {};
}

// How many files the zip holds open at once: a pack may carry hundreds of jars.
constexpr size_t zip_files_open_at_once = 64;

// One file of the zip: where it lies (for the texts) and its entry name ('/' separators). For a
// file this export wrote also the open folder it lies in, its name there and which file it is
// (device and inode), so that the zip takes exactly that file: whoever else may write into the
// output folder can swap the folders on the way or put another file under the name, but cannot
// change the file the export made.
struct ZipItem {
    fs::path path;
    std::string entry_name;
    int folder = -1; // -1: read the path
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
};

// The item with the file it was written as, read as it was found then.
ZipItem written_item(fs::path path, std::string entry_name, int folder, std::string name,
                     const platform::OwnedFd& written) {
    struct stat info {};
    ZipItem item{std::move(path), std::move(entry_name), folder, std::move(name)};
    if (::fstat(written.get(), &info) == 0) {
        item.device = info.st_dev;
        item.inode = info.st_ino;
    }
    return item;
}

// Opens the file an item was written as, again, or fails when another one stands there now.
Result<platform::OwnedFd> open_written(const ZipItem& item) {
    platform::OwnedFd file = TRY(platform::open_regular_file_at(item.folder, item.name));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return CoreError::from_errno(errno);
    if (info.st_dev != item.device || info.st_ino != item.inode)
        return CoreError::io("another file was put in its place while the export wrote the pack");
    return file;
}

Result<void> write_zip(const fs::path& folder, const fs::path& zip_path, const std::vector<ZipItem>& items,
                       const platform::WriteStepHook& before_step);

// The zip beside the pack folder lands where the user keeps other files (their Downloads, say),
// so it replaces only what an earlier export left there: a zip whose root holds kiv-update.json.
// Anything else of that name (a zip of the user's, another file, a folder, a link) stops the
// export. The directory is read with the reader's own bounds, so a huge or damaged file is only
// "not an update pack".
Result<void> check_zip_replaceable(const fs::path& zip_path) {
    struct stat info {};
    if (::lstat(zip_path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return {};
        return platform::file_error("Could not read", zip_path, CoreError::from_errno(errno));
    }
    const bool earlier_pack =
        S_ISREG(info.st_mode) && archive::guard_memory([&]() -> Result<bool> {
                                     const auto archive = TRY(archive::ZipArchive::open_file(zip_path));
                                     const archive::ZipEntry* manifest = archive.find(manifest_file_name);
                                     return manifest != nullptr && !manifest->is_directory();
                                 }).value_or(false);
    if (!earlier_pack)
        return CoreError::other("Not replacing " + platform::path_to_text(zip_path) +
                                ": it is not an update pack. Move it, or save the update to another folder.");
    return {};
}

bool is_carried(const ModDeltaEntry& change) {
    return change.kind != ChangeKind::Removed && change.delivery == Delivery::Bundled && change.source_path;
}

// Whether the copy of a carried jar holds the bytes the manifest gives its digest of: a jar rewritten
// since the plan read it (a launcher updating the mod, say) would travel in a pack that its own
// manifest refutes, which every friend's import refuses. A jar still in the state the plan read it
// in is taken as it was; any other copy is digested.
Result<void> check_copy_as_planned(const ModDeltaEntry& change, const KnownDigests& known, int copy) {
    if (!change.sha256)
        return {};
    const fs::path source(*change.source_path);
    if (const auto kept = known.find(source); kept && kept->sha256 == *change.sha256)
        return {};
    if (::lseek(copy, 0, SEEK_SET) != 0)
        return CoreError::from_errno(errno);
    if (TRY(internal::descriptor_digest_hex(copy, internal::DigestAlgorithm::Sha256, 1 << 16)) ==
        *change.sha256)
        return {};
    return CoreError::io("Could not copy " + platform::path_to_text(source) +
                         ": it changed while the update was written. Export again to carry it as it is now.");
}

} // namespace

Result<ExportPlan> plan_export(const fs::path& source, model::PackSide source_side,
                               const std::optional<fs::path>& baseline, const DeltaOptions& options,
                               KnownDigests* source_known) {
    if (!baseline) {
        ExportPlan plan;
        plan.delta = TRY(delta_against_release_baseline(source, source_side, options, source_known,
                                                        &plan.source_inventory));
        plan.baseline_path = platform::path_to_text(release_baseline_path(source));
        return plan;
    }
    // The resolved source lives only for this block: a zip's extraction folder is removed as soon
    // as the comparison has returned, whatever it returned.
    ExportPlan plan;
    Result<model::PackDelta> delta = [&]() -> Result<model::PackDelta> {
        const ResolvedSource resolved = TRY(resolve_modpack_source(*baseline));
        return delta_against_folder(source, source_side, resolved.root(), pack_side_of(resolved.root()),
                                    options, source_known, &plan.source_inventory);
    }();
    if (delta.is_error())
        return delta.release_error();
    plan.delta = delta.release_value();
    plan.baseline_path = platform::path_to_text(*baseline);
    return plan;
}

Result<model::ExportPreview> preview_export_update(const fs::path& source, model::PackSide source_side,
                                                   const std::optional<fs::path>& baseline,
                                                   const DeltaOptions& options, PreferDownloadLinks prefer,
                                                   const std::optional<std::string>& curseforge_api_key,
                                                   const LookupServices& services,
                                                   std::chrono::nanoseconds settle_margin) {
    // With download links, the one read of each jar for the plan gives the values the lookups ask
    // with as well.
    KnownDigests source_digests(prefer == PreferDownloadLinks::Yes ? KnownDigests::Values::WithLookupValues
                                                                   : KnownDigests::Values::Sha256,
                                settle_margin);
    ExportPlan plan = TRY(plan_export(source, source_side, baseline, options, &source_digests));
    TRY(check_change_names(plan.delta.changes));
    const DeliveryCounts counts =
        decide_delivery(plan.delta.changes, prefer, curseforge_api_key, services, &source_digests);
    return model::ExportPreview{std::move(plan.delta), counts.bundled_files, counts.modrinth_files,
                                counts.curseforge_files};
}

Result<model::ExportResult> export_update_pack(const fs::path& source, model::PackSide source_side,
                                               const std::optional<fs::path>& baseline,
                                               const fs::path& output, const ExportOptions& options,
                                               const LookupServices& services,
                                               const platform::WriteStepHook& before_step,
                                               std::chrono::nanoseconds settle_margin) {
    const DeltaOptions delta_options{options.data_dir, options.include_disabled, options.server_safe};
    // Each jar of the source is read once: the plan's digests serve the delivery decision for every
    // jar that is still the file the plan read, and the check of the jars the pack carries.
    KnownDigests source_digests(options.prefer_download_links ? KnownDigests::Values::WithLookupValues
                                                              : KnownDigests::Values::Sha256,
                                settle_margin);
    ExportPlan plan = TRY(plan_export(source, source_side, baseline, delta_options, &source_digests));
    TRY(check_change_names(plan.delta.changes));
    TRY(check_change_count(plan.delta.changes));
    const DeliveryCounts counts =
        decide_delivery(plan.delta.changes,
                        options.prefer_download_links ? PreferDownloadLinks::Yes : PreferDownloadLinks::No,
                        options.curseforge_api_key, services, &source_digests);

    model::ExportResult result;
    result.output_path = platform::path_to_text(output);
    result.manifest = {2, unix_timestamp_now(), platform::path_to_text(source), std::move(plan.baseline_path),
                       plan.delta.changes};
    result.dry_run = options.dry_run;
    result.bundled_files = counts.bundled_files;
    result.modrinth_files = counts.modrinth_files;
    result.curseforge_files = counts.curseforge_files;

    const fs::path jar_folder = output / "mods";
    const fs::path manifest_file = output / manifest_file_name;
    // What the zip holds: the manifest and the jars this export carries, never anything else
    // that lies in the output folder (which may well be the user's Downloads), and each exactly as
    // this export wrote it.
    std::vector<ZipItem> zip_entries;
    if (platform::is_file(manifest_file))
        result.files_overwritten.emplace_back(manifest_file_name);
    // The folders are opened without following any link another account could have put on the
    // way, and only the temporaries a killed export left in them go first.
    platform::OwnedFd output_folder;
    platform::OwnedFd jar_folder_fd;
    platform::WrittenFiles jars_written;
    const fs::path zip_path = zip_path_for_folder(output);
    if (!options.dry_run && options.create_zip)
        TRY(check_zip_replaceable(zip_path));
    if (!options.dry_run) {
        output_folder = TRY(platform::open_output_folder(output, platform::CreateMissing::Yes, before_step));
        platform::remove_abandoned_temporaries(output_folder.get(), before_step);
        jar_folder_fd =
            TRY(platform::open_output_subfolder(output_folder.get(), "mods", platform::LinkPolicy::Never,
                                                platform::CreateMissing::Yes, jar_folder, before_step));
        platform::remove_abandoned_temporaries(jar_folder_fd.get(), before_step);
    }

    // The carried jars that are still there, in change order. A jar that vanished since the
    // comparison stays in the manifest but travels nowhere.
    std::vector<const ModDeltaEntry*> carried;
    for (const ModDeltaEntry& change : result.manifest.changes)
        if (is_carried(change) && platform::is_file(fs::path(*change.source_path))) {
            // A jar reached through a link another account put where no other account should
            // is refused by name: it may be anyone's private file, and left out it would still
            // stand in the manifest.
            TRY(platform::open_source_file(fs::path(*change.source_path)));
            carried.push_back(&change);
        }
    const auto note_overwritten = [&](const ModDeltaEntry& change) {
        if (platform::is_file(jar_folder / change.file_name))
            result.files_overwritten.push_back(change.file_name);
        ++result.files_written;
    };
    if (options.dry_run) {
        for (const ModDeltaEntry* change : carried)
            note_overwritten(*change);
        return result;
    }
    // Two jars whose names the output folder's file system takes for one (Mod.jar and mod.jar where
    // it ignores case) would leave one file: found out in that folder before anything is written.
    std::vector<std::string> carried_names;
    for (const ModDeltaEntry* change : carried)
        carried_names.push_back(change->file_name);
    TRY(platform::check_case_twins(jar_folder_fd.get(), carried_names, jar_folder, before_step));
    // Copied and synced on every core, named in change order (a second jar of a name replaces
    // the first, as one copy after another would).
    std::vector<platform::OrderedCopy> copies;
    for (const ModDeltaEntry* change : carried)
        copies.push_back({jar_folder_fd.get(), fs::path(*change->source_path), change->file_name,
                          jar_folder / change->file_name});
    TRY(platform::copy_in_order(
        copies,
        [&](size_t index, platform::PendingFile& copy) -> Result<void> {
            const ModDeltaEntry& change = *carried[index];
            TRY(check_copy_as_planned(change, source_digests, copy.descriptor()));
            note_overwritten(change);
            // Synced on the pool already; mods/ is synced once below, after every rename.
            if (auto placed = copy.commit(platform::Replace::Yes, platform::FolderSync::ByCaller);
                placed.is_error())
                return platform::file_error("Could not write", copies[index].shown, placed.error());
            const platform::OwnedFd copied = copy.take_descriptor();
            jars_written.add(jar_folder_fd.get(), change.file_name);
            ZipItem item = written_item(copies[index].shown, "mods/" + change.file_name, jar_folder_fd.get(),
                                        change.file_name, copied);
            const auto same =
                std::find_if(zip_entries.begin(), zip_entries.end(),
                             [&item](const ZipItem& taken) { return taken.entry_name == item.entry_name; });
            // A second jar of the same name replaced the first one: the zip takes the second.
            if (same == zip_entries.end())
                zip_entries.push_back(std::move(item));
            else
                *same = std::move(item);
            return {};
        },
        before_step));
    // The jars' names outlast a power cut before the manifest that lists them is written.
    if (auto synced = platform::sync_folder(jar_folder_fd.get(), before_step); synced.is_error())
        return platform::file_error("Could not write", jar_folder, synced.error());
    // The last check: every jar written is still listed under its name, so no pack lists a jar
    // that its folder lacks.
    if (const auto taken = jars_written.taken_over(); !taken.empty())
        return CoreError::other(platform::taken_over_text(taken.front(), jar_folder));

    Result<platform::OwnedFd> manifest =
        platform::replace_file_at(output_folder.get(), std::string(manifest_file_name),
                                  model::write_update_pack_manifest_json(result.manifest), before_step);
    if (manifest.is_error())
        return platform::file_error("Could not write", manifest_file, manifest.error());
    zip_entries.insert(zip_entries.begin(),
                       written_item(manifest_file, std::string(manifest_file_name), output_folder.get(),
                                    std::string(manifest_file_name), *manifest));

    if (options.create_zip) {
        // Asked again: the copies may have taken long enough for the file to appear meanwhile.
        TRY(check_zip_replaceable(zip_path));
        TRY(write_zip(output, zip_path, zip_entries, before_step));
        result.zip_path = platform::path_to_text(zip_path);
    }

    // Last of all: once the baseline lists the new jars, a later export no longer carries them,
    // so it moves on only when everything the friends get has been written. It records the jars
    // the pack was planned from: a jar added or changed since (a launcher updating a mod while the
    // lookups ran, say) is not what the friends get, and the next export carries it.
    if (options.advance_release_baseline) {
        const model::ScanOptions scan_options{options.data_dir, options.include_disabled};
        const model::PackReleaseBaseline released =
            plan.source_inventory ? release_baseline_of(source, *plan.source_inventory, std::nullopt)
                                  : TRY(build_release_baseline(source, source_side, scan_options,
                                                               std::nullopt, &source_digests));
        TRY(write_release_baseline(source, released, before_step));
    }
    return result;
}

Result<model::ExportPreview> core_preview_export_update(const fs::path& source, model::PackSide source_side,
                                                        const std::optional<fs::path>& baseline,
                                                        const DeltaOptions& options,
                                                        PreferDownloadLinks prefer,
                                                        const std::optional<std::string>& curseforge_api_key,
                                                        const LookupServices& services) {
    return preview_export_update(source, source_side, baseline, options, prefer, curseforge_api_key,
                                 services);
}

Result<model::ExportResult> core_export_update_pack(const fs::path& source, model::PackSide source_side,
                                                    const std::optional<fs::path>& baseline,
                                                    const fs::path& output, const ExportOptions& options,
                                                    const LookupServices& services) {
    return export_update_pack(source, source_side, baseline, output, options, services);
}

fs::path zip_path_for_folder(const fs::path& folder) {
    static const std::string fallback_name = "kiv-update.zip";
    const fs::path named = platform::without_trailing_dots(folder);
    const fs::path last = named.filename();
    if (last.empty() || last == "." || last == "..")
        return folder / fallback_name;
    const std::string last_text = last.string();
    const std::string zip_name = is_valid_utf8(last_text) ? last_text + ".zip" : fallback_name;
    return named.parent_path() / zip_name;
}

Result<void> zip_folder(const fs::path& folder, const fs::path& zip_path,
                        const std::vector<std::string>& entry_names,
                        const platform::WriteStepHook& before_step) {
    std::vector<ZipItem> items;
    items.reserve(entry_names.size());
    for (const std::string& name : entry_names)
        items.push_back({folder / name, name, -1, {}, 0, 0});
    return write_zip(folder, zip_path, items, before_step);
}

namespace {

Result<void> write_zip(const fs::path& folder, const fs::path& zip_path, const std::vector<ZipItem>& items,
                       const platform::WriteStepHook& before_step) {
    const std::string folder_text = platform::path_to_text(folder);
    const std::string zip_text = platform::path_to_text(zip_path);
    if (!platform::is_dir(folder))
        return CoreError::other("Cannot zip missing folder: " + folder_text);
    // The zip replaces an older one only once it is complete (see ZipWriter), in its folder as
    // open_output_folder reaches it.
    const fs::path zip_parent = zip_path.has_parent_path() ? zip_path.parent_path() : fs::path(".");
    const platform::OwnedFd zip_folder_fd =
        TRY(platform::open_output_folder(zip_parent, platform::CreateMissing::Yes, before_step));

    // One time stamp for every entry, read once; DosDateTime clamps what its fields cannot hold.
    // The carried jars are zip archives already, so deflate at its fastest level loses next to
    // nothing on them; the writer deflates the files on the data-parallel pool and writes them in
    // order.
    auto writer = archive::ZipWriter::create_in(
        zip_folder_fd.get(), zip_path.filename().native(),
        {.time = archive::DosDateTime::now(), .deflate_level = 1, .before_step = before_step});
    if (writer.is_error())
        return CoreError::other("Failed to create zip " + zip_text + ": " + writer.error().text());
    const auto read_failed = [](const ZipItem& item, const CoreError& error) {
        return CoreError::other("Failed to read " + platform::path_to_text(item.path) + ": " + error.text());
    };
    for (size_t start = 0; start < items.size(); start += zip_files_open_at_once) {
        const size_t end = std::min(items.size(), start + zip_files_open_at_once);
        std::vector<platform::OwnedFd> opened;
        std::vector<archive::ZipFileSource> sources;
        for (size_t index = start; index < end; ++index) {
            const ZipItem& item = items[index];
            int descriptor = -1;
            if (item.folder >= 0) {
                Result<platform::OwnedFd> file = open_written(item);
                if (file.is_error())
                    return read_failed(item, file.error());
                descriptor = file->get();
                opened.push_back(file.release_value());
            }
            sources.push_back({item.entry_name, item.path, descriptor});
        }
        if (auto failure = writer->add_files(sources)) {
            const ZipItem& item = items[start + failure->index];
            switch (failure->step) {
            case archive::ZipFileStep::Read: return read_failed(item, failure->error);
            case archive::ZipFileStep::Add:
                return CoreError::other("Failed to add " + item.entry_name + " to " + zip_text + ": " +
                                        failure->error.text());
            case archive::ZipFileStep::Write:
                return CoreError::other("Failed to write " + item.entry_name + " into " + zip_text + ": " +
                                        failure->error.text());
            }
        }
    }
    if (auto finished = writer->finish(); finished.is_error())
        return CoreError::other("Failed to finalize " + zip_text + ": " + finished.error().text());
    return {};
}

} // namespace

} // namespace kiv::sync
