#include "core/sync/import_plan.h"

#include <unordered_set>

#include "core/base/text.h"
#include "core/instance/instance.h"
#include "core/modfile/jar_walk.h"
#include "core/parallel/parallel_map.h"
#include "core/platform/entry_listing.h"
#include "core/platform/file_names.h"
#include "core/platform/files.h"
#include "core/platform/owned_fd.h"
#include "core/platform/source_files.h"
#include "core/sync/internal/jar_read.h"
#include "core/sync/resolve.h"

namespace kiv::sync {

namespace fs = std::filesystem;
using model::ChangeKind;
using model::ModDeltaEntry;

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

fs::path mods_file(const fs::path& target, std::string_view file_name) {
    return target / "mods" / fs::path(std::string(file_name));
}

// The names the target's mods/ lists, in exactly their letters, read once. A jar is in mods/ only
// under the name the folder lists: where its file system does not tell upper from lower case,
// "mod.jar" is found through "Mod.jar", but is not there.
class ModsListing {
public:
    explicit ModsListing(const fs::path& target)
        : ModsListing(platform::open_source_folder(target / "mods")) {}
    // The listing of mods/ as it was opened; none when it could not be.
    explicit ModsListing(const Result<platform::OwnedFd>& mods) {
        if (mods) {
            const std::vector<std::string> names = platform::entry_names_at(mods->get());
            m_names.insert(names.begin(), names.end());
        }
    }
    bool lists(const std::string& name) const { return m_names.contains(name); }

private:
    std::unordered_set<std::string> m_names;
};

// Whether target/mods/<file_name> is a regular file under exactly that name.
bool listed_mod_file_exists(const fs::path& target, const ModsListing& listing,
                            const std::string& file_name) {
    return listing.lists(file_name) && platform::is_file(mods_file(target, file_name));
}

// The rules of is_change_applied, with the test of the jar's content (for added, updated and
// replaced changes whose old jar is gone) left to the caller.
template <typename ContentMatches>
bool applied_by_rules(const ModDeltaEntry& change, const fs::path& target, const ModsListing& listing,
                      ContentMatches&& content_matches) {
    if (!change_has_plain_names(change))
        return false;
    if (change.kind == ChangeKind::Removed)
        return !listed_mod_file_exists(target, listing, change.file_name);
    if (change.kind == ChangeKind::Replaced && change.previous_file_name &&
        listed_mod_file_exists(target, listing, *change.previous_file_name))
        return false;
    return content_matches();
}

// Whether deciding the change needs the digest of target/mods/<file_name>.
bool needs_digest(const ModDeltaEntry& change, const fs::path& target, const ModsListing& listing) {
    bool needed = false;
    applied_by_rules(change, target, listing, [&] {
        needed = change.sha256.has_value();
        return false;
    });
    return needed;
}

bool mod_file_matches_change(const fs::path& target, const ModsListing& listing,
                             const ModDeltaEntry& change) {
    if (!listed_mod_file_exists(target, listing, change.file_name))
        return false;
    if (!change.sha256)
        return true;
    const auto digest = hash_jar_sha256(mods_file(target, change.file_name));
    return digest && sha256_equal(*digest, *change.sha256);
}

// The digests of the target's jars that the changes name and whose content decides them: every
// such name that is a regular file in the target's mods/, hashed on the data-parallel pool. These
// are the only jars the inventory would have to read for the plan. A jar the inventory lists
// (its name ends in ".jar") that cannot be read fails the plan, as it would fail the inventory;
// any other file that cannot be read simply matches nothing.
Result<Inventory> digests_of_named_jars(const std::vector<ModDeltaEntry>& changes, const fs::path& target,
                                        const ModsListing& listing, const KnownDigests* verified,
                                        KnownDigests* read) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const auto& change : changes)
        if (needs_digest(change, target, listing) &&
            listed_mod_file_exists(target, listing, change.file_name) && seen.insert(change.file_name).second)
            names.push_back(change.file_name);
    auto digests = parallel::parallel_map(names, [&](const std::string& name) -> Result<std::string> {
        const fs::path jar = mods_file(target, name);
        if (verified)
            if (auto known = verified->find(jar))
                return std::move(known->sha256);
        if (read == nullptr)
            return hash_jar_sha256(jar);
        internal::JarRead jar_read =
            TRY(internal::read_jar(jar, internal::WantSha256::Yes, internal::WantLookupValues::No, nullptr));
        read->keep_read(jar, jar_read.state, jar_read.opened_ns, JarDigests{*jar_read.sha256, {}, {}});
        return std::move(*jar_read.sha256);
    });
    Inventory named;
    for (size_t index = 0; index < names.size(); ++index) {
        const fs::path path = mods_file(target, names[index]);
        if (digests[index].is_error()) {
            if (modfile::has_jar_extension(path))
                return digests[index].release_error();
            continue;
        }
        named.push_back(
            {names[index], path, std::string(model::unknown_text), digests[index].release_value()});
    }
    return named;
}

} // namespace

bool is_plain_file_name(std::string_view name) {
    return platform::is_plain_file_name(name, platform::NameRule::Portable);
}

bool change_has_plain_names(const ModDeltaEntry& change) {
    if (!is_plain_file_name(change.file_name))
        return false;
    if (change.kind == ChangeKind::Replaced && change.previous_file_name)
        return is_plain_file_name(*change.previous_file_name);
    return true;
}

bool sha256_equal(std::string_view left, std::string_view right) {
    if (left.size() != right.size())
        return false;
    for (size_t index = 0; index < left.size(); ++index)
        if (ascii_lower(left[index]) != ascii_lower(right[index]))
            return false;
    return true;
}

namespace {

CoreError manifest_too_large(uint64_t size) {
    return CoreError::io("kiv-update.json is " + std::to_string(size) + " bytes, more than the " +
                         std::to_string(model::manifest_byte_limit) +
                         " bytes an update pack's manifest may hold");
}

} // namespace

Result<std::string> read_manifest_file(const fs::path& pack_root) {
    const fs::path file = pack_root / "kiv-update.json";
    std::error_code code;
    const uintmax_t size = fs::file_size(file, code);
    if (!code && size > model::manifest_byte_limit)
        return manifest_too_large(size);
    // The limit holds also for a file that grows after the size was looked at.
    return platform::read_text_file(file, model::manifest_byte_limit);
}

Result<std::string> read_manifest_text(const UpdateManifestSource& source) {
    if (const ResolvedSource* folder = source.folder())
        return read_manifest_file(folder->root());
    const archive::ZipEntry& entry = *source.entry();
    if (entry.uncompressed_size > model::manifest_byte_limit)
        return manifest_too_large(entry.uncompressed_size);
    std::string text =
        TRY(source.archive()->read_entry(entry, archive::ReadLimit{model::manifest_byte_limit}));
    if (!is_valid_utf8(text))
        return CoreError::io("stream did not contain valid UTF-8");
    return text;
}

Result<model::UpdatePackManifest> read_update_pack_manifest(const fs::path& pack) {
    // Only the manifest is needed: a zip is read in place, never extracted.
    const auto source = TRY(locate_update_manifest(pack));
    const auto text = TRY(read_manifest_text(source));
    auto manifest = model::parse_update_pack_manifest(text);
    if (!manifest)
        return CoreError::other("Invalid kiv-update.json in " + platform::path_to_text(pack) + ": " +
                                manifest.error().text());
    return manifest.release_value();
}

Result<model::UpdatePackManifest> core_read_update_pack_manifest(const fs::path& pack) {
    return read_update_pack_manifest(pack);
}

Result<std::vector<ModDeltaEntry>> preview_import_update(const fs::path& target, model::PackSide target_side,
                                                         const fs::path& pack, const KnownDigests* verified) {
    auto manifest = TRY(read_update_pack_manifest(pack));
    return plan_import(std::move(manifest.changes), target, target_side, verified);
}

Result<std::vector<ModDeltaEntry>>
core_preview_import_update(const fs::path& target, model::PackSide target_side, const fs::path& pack) {
    return preview_import_update(target, target_side, pack);
}

Result<std::vector<ModDeltaEntry>> core_preview_import_update(const fs::path& target,
                                                              model::PackSide target_side,
                                                              const fs::path& pack,
                                                              const KnownDigests& verified) {
    return preview_import_update(target, target_side, pack, &verified);
}

Result<std::vector<ModDeltaEntry>> plan_import(std::vector<ModDeltaEntry> changes, const fs::path& target,
                                               model::PackSide target_side, const KnownDigests* verified,
                                               KnownDigests* read) {
    // The target is confirmed as the inventory would confirm it (a server folder needs nothing),
    // but only the jars the changes name are read: the others cannot change the plan.
    if (target_side != model::PackSide::Server)
        TRY(instance::check_instance_dir(target));
    // The target's mods/ is read as the import writes it: through another account's link it is
    // refused here as the import would refuse it, rather than planned through.
    const Result<platform::OwnedFd> mods = platform::open_source_folder(target / "mods");
    if (mods.is_error() && !mods.error().is_not_found())
        return mods.error();
    const ModsListing listing(mods);
    const Inventory named = TRY(digests_of_named_jars(changes, target, listing, verified, read));
    InventoryByName index;
    for (const auto& entry : named)
        index[entry.file_name] = &entry;
    std::vector<ModDeltaEntry> pending;
    for (auto& change : changes) {
        // Every named regular file has its digest in the index, so the index alone answers what
        // the second test of is_change_applied would hash the jar again for.
        const bool applied = applied_by_rules(change, target, listing, [&] {
            return change.sha256 ? inventory_matches_change(index, change)
                                 : listed_mod_file_exists(target, listing, change.file_name);
        });
        if (!applied)
            pending.push_back(std::move(change));
    }
    return pending;
}

bool is_change_applied(const ModDeltaEntry& change, const InventoryByName& index, const fs::path& target) {
    const ModsListing listing(target);
    return applied_by_rules(change, target, listing, [&] {
        return inventory_matches_change(index, change) || mod_file_matches_change(target, listing, change);
    });
}

bool inventory_matches_change(const InventoryByName& index, const ModDeltaEntry& change) {
    const auto found = index.find(change.file_name);
    if (found == index.end())
        return false;
    return !change.sha256 || sha256_equal(found->second->sha256, *change.sha256);
}

bool mod_file_exists(const fs::path& target, std::string_view file_name) {
    return listed_mod_file_exists(target, ModsListing(target), std::string(file_name));
}

bool mod_file_matches_change(const fs::path& target, const ModDeltaEntry& change) {
    return mod_file_matches_change(target, ModsListing(target), change);
}

} // namespace kiv::sync
