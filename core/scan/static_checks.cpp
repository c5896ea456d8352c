/*
 * Finds the problems that can be told from the mod records alone, without rules or class files. It
 * builds one set of installed ids, then checks the mods in runs on several threads, with the
 * search for duplicates as one more work item beside them. Each run writes to its own result
 * lists, which are joined in mod order afterwards, so the outcome does not depend on thread
 * timing. Inner jars that could not be read change the result: a dependency nobody provides is
 * then only possibly missing. Findings come out grouped by kind.
 */
#include "core/scan/static_checks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/parallel/parallel_map.h"

namespace kiv::scan {
namespace {

using model::Finding;
using model::ModInfo;

// Ids that every instance provides, whatever its mods folder holds: the game, the loaders and
// the libraries that loaders and the big mods ship inside themselves.
constexpr std::array<std::string_view, 15> always_present = {
    "java",
    "milk",
    "forge",
    "quilt",
    "fabric",
    "ponder",
    "neoforge",
    "flywheel",
    "minecraft",
    "fabricloader",
    "quilt_loader",
    "commonnetworking",
    "registrate-fabric",
    "team_reborn_energy",
    "reach-entity-attributes",
};

// A dependency id that another id satisfies.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> alternative_ids = {
    {{"balm-fabric", "balm"}}};

// Jars without readable metadata all carry the same placeholder as their id. Code that compares
// ids must leave them out, or two such jars would look like duplicates of each other.
bool is_known(const ModInfo& mod) { return mod.mod_id != model::unknown_text; }

// Fills the fields that every finding here has and marks its source as static. Affected mods,
// suggested actions and technical details stay empty for the caller to add where they apply.
Finding static_finding(std::string id, model::Severity severity, model::Confidence confidence,
                       std::string title, std::string explanation) {
    Finding finding;
    finding.id = std::move(id);
    finding.severity = severity;
    finding.confidence = confidence;
    finding.title = std::move(title);
    finding.explanation = std::move(explanation);
    finding.sources = {"static"};
    return finding;
}

// Makes the one-member object that goes with a suggested action: payload("modId", "sodium") gives
// {"modId": "sodium"}.
json::Value payload(std::string_view key, std::string_view value) {
    json::Value::Object object;
    object.emplace(std::string(key), json::Value(value));
    return json::Value(std::move(object));
}

// The ids of the listing's mods and their inner jars, looked up without copying: the set points
// into the records, which outlive it.
class InstalledIds {
public:
    // Both arguments must stay alive and unchanged as long as this object, since the set holds
    // views into their strings. A temporary passed for either would leave the views dangling.
    InstalledIds(const std::vector<ModInfo>& mods, const IdSet& nested_ids) {
        m_ids.reserve(mods.size() + nested_ids.size());
        for (const auto& mod : mods) {
            // Without this test the placeholder itself would count as an installed id.
            if (is_known(mod))
                m_ids.insert(mod.mod_id);
        }
        for (const auto& id : nested_ids)
            m_ids.insert(id);
    }

    bool contains(std::string_view id) const { return m_ids.contains(id); }

    // Asked of several threads at once.
    bool satisfies(std::string_view dependency) const {
        // Any id that starts with these 11 characters, such as porting_lib_base, counts as
        // provided whatever is installed.
        if (dependency.size() >= 11 && dependency.starts_with("porting_lib"))
            return true;
        for (const auto present : always_present) {
            if (dependency == present)
                return true;
        }
        if (contains(dependency))
            return true;
        // The modules of Fabric API have ids of their own, but the one mod fabric-api brings them.
        // A dependency on fabric-networking-api-v1 is met when fabric-api is installed.
        if (dependency.starts_with("fabric-") && contains("fabric-api"))
            return true;
        // Works one way: balm satisfies balm-fabric, while a dependency on balm is not met by this
        // table when only balm-fabric is installed.
        for (const auto& [id, alternative] : alternative_ids) {
            if (dependency == id && contains(alternative))
                return true;
        }
        // The suffix -fabric has 7 characters. For create-fabric, 13 long, the first 6 remain, so
        // an installed create satisfies it.
        if (dependency.ends_with("-fabric") && contains(dependency.substr(0, dependency.size() - 7)))
            return true;
        // One installed module of this family satisfies a dependency on any other, so the exact id
        // does not matter here.
        if (dependency.starts_with("cardinal-components-"))
            return has_cardinal_components();
        return false;
    }

private:
    // Walks the whole set once, when the first dependency asks for it.
    bool has_cardinal_components() const {
        // Several threads may ask at the same moment. call_once lets one of them walk the set
        // while the others wait, and makes its result visible to them, so the plain bool needs no
        // lock of its own.
        std::call_once(m_cardinal_components_looked_for, [this] {
            m_has_cardinal_components = std::any_of(m_ids.begin(), m_ids.end(), [](std::string_view id) {
                return id.starts_with("cardinal-components-");
            });
        });
        return m_has_cardinal_components;
    }

    std::unordered_set<std::string_view> m_ids;
    // Mutable because the const lookup fills in the answer late. The flag also makes the class
    // neither copyable nor movable, so it is passed by reference.
    mutable std::once_flag m_cardinal_components_looked_for;
    mutable bool m_has_cardinal_components = false;
};

// Gives one finding for each id that two or more enabled jars share, naming all of them. It reads
// the whole list rather than one mod at a time, which is why it is a work item of its own.
void add_duplicate_findings(const std::vector<ModInfo>& mods, std::vector<Finding>& findings) {
    // A group is made only for an id a second jar gives, so a folder of thousands of distinct
    // mods costs one lookup each. Groups are kept in order of their first jar, which makes the
    // output stable; the report's sort orders them by title anyway.
    constexpr size_t no_group = SIZE_MAX;
    struct Seen {
        size_t first; // index of the first jar with the id
        // Stays at no_group until a second jar with the id turns up, and from then on is the index
        // into groups.
        size_t group = no_group;
    };
    std::unordered_map<std::string_view, Seen> seen;
    seen.reserve(mods.size());
    std::vector<std::vector<const ModInfo*>> groups;
    for (size_t index = 0; index < mods.size(); ++index) {
        const ModInfo& mod = mods[index];
        // A disabled jar cannot clash with an enabled one, and jars without a known id share a
        // placeholder, not a mod.
        if (mod.disabled || !is_known(mod))
            continue;
        // Suppose jars 2, 5 and 7 have the same id. Jar 2 is only remembered, jar 5 opens a group
        // holding 2 and 5, and jar 7 is added to that group.
        auto [entry, inserted] = seen.try_emplace(mod.mod_id, Seen{index});
        if (inserted)
            continue;
        if (entry->second.group == no_group) {
            // The index must be taken before the push, while the size of groups is still the
            // position the new group will get.
            entry->second.group = groups.size();
            groups.push_back({&mods[entry->second.first]});
        }
        groups[entry->second.group].push_back(&mod);
    }
    // The pointers all point into the one mods vector, so comparing them compares positions.
    // Groups are opened at their second jar: for ids a, b, b, a the group of b is opened first,
    // and the sort puts a back in front.
    std::sort(groups.begin(), groups.end(),
              [](const auto& left, const auto& right) { return left.front() < right.front(); });
    for (const auto& group : groups) {
        const std::string& id = group.front()->mod_id;
        std::string files;
        for (const ModInfo* mod : group) {
            if (!files.empty())
                files += ", ";
            files += mod->file_name;
        }
        Finding finding = static_finding(
            "dup-" + id, model::Severity::Warning, model::Confidence::High, "Duplicate mod: " + id,
            fmt::format(
                "Multiple jars provide mod id '{}'. This can cause crashes or odd behavior. Files: {}", id,
                files));
        for (const ModInfo* mod : group)
            finding.affected_mods.push_back(*mod);
        finding.suggested_actions.push_back(
            {"keep-newer", "Keep newest version only", "keep-newer-duplicate", payload("modId", id)});
        findings.push_back(std::move(finding));
    }
}

// The file names of the jars whose inner jars were left unread: the first six, then how many more.
std::string unread_jar_names(const std::vector<modfile::NestedJarsLeftUnread>& nested_unread) {
    // With eight jars the text is six names followed by " and 2 more"; with six or fewer it is
    // just the names. An empty list gives an empty text, so the caller asks for the names only
    // when there are some.
    constexpr size_t named_count = 6;
    std::string names;
    for (size_t index = 0; index < nested_unread.size() && index < named_count; ++index) {
        if (index > 0)
            names += ", ";
        names += nested_unread[index].mod.file_name;
    }
    if (nested_unread.size() > named_count)
        names += fmt::format(" and {} more", nested_unread.size() - named_count);
    return names;
}

// One info finding for each jar, with the reason the reader gave worked into the explanation. It
// tells the user why some missing dependencies are reported only as possible.
void add_nested_unread_findings(const std::vector<modfile::NestedJarsLeftUnread>& nested_unread,
                                std::vector<Finding>& findings) {
    for (const auto& unread : nested_unread) {
        const std::string& file = unread.mod.file_name;
        Finding finding = static_finding(
            "nested-unread-" + file, model::Severity::Info, model::Confidence::High,
            "Could not read the nested jars of " + file,
            fmt::format("This jar's nested jars were left unread: {}. The mods they bundle are unknown, so a "
                        "dependency they provide is reported as possibly missing.",
                        unread.bound));
        finding.affected_mods.push_back(unread.mod);
        findings.push_back(std::move(finding));
    }
}

// The findings of one mod's required dependencies that nothing installed provides. A dependency
// may be one of the mods in the jars that were left unread (`unread_names` names them, when there
// are any); then it is not known to be missing.
void add_missing_dependency_findings(const ModInfo& mod, const InstalledIds& installed,
                                     const std::optional<std::string>& unread_names,
                                     std::vector<Finding>& findings) {
    // Optional and other kinds of dependency are passed over, since only a required one is treated
    // as a problem here.
    for (const auto& dependency : mod.dependencies) {
        if (dependency.dependency_type != model::DependencyType::Required)
            continue;
        if (installed.satisfies(dependency.mod_id))
            continue;
        // A folder of thousands of mods can miss as many dependencies, so the texts are put
        // together without a format string.
        const std::string_view name = mod.display_name;
        const std::string_view dep = dependency.mod_id;
        // Mod id and dependency together make the id, as in missing-dep-needs-missinglib, so a mod
        // with several missing dependencies gets a separate finding for each.
        std::string id = concat({"missing-dep-", mod.mod_id, "-", dep});
        // With every inner jar read, the absence is certain: Blocking with high confidence. With
        // some unread, the library may be inside one of them, so the finding drops to Warning with
        // low confidence and names those jars.
        Finding finding =
            !unread_names
                ? static_finding(std::move(id), model::Severity::Blocking, model::Confidence::High,
                                 concat({name, " requires missing mod ", dep}),
                                 concat({name, " declares a required dependency on '", dep,
                                         "', which is not installed. Disable ", name,
                                         " to let the rest of the pack load, or install the missing mod."}))
                : static_finding(
                      std::move(id), model::Severity::Warning, model::Confidence::Low,
                      concat({name, " requires mod ", dep, ", which may be missing"}),
                      concat({name, " declares a required dependency on '", dep,
                              "'. No installed mod provides it, but it may be bundled in ", *unread_names,
                              ", whose nested jars could not be read. If the game reports it "
                              "missing, disable ",
                              name, " or install the missing mod."}));
        finding.affected_mods.push_back(mod);
        finding.suggested_actions.push_back(
            {"disable-mod", concat({"Disable ", name}), "disable-mod", payload("modId", mod.mod_id)});
        // The declared range is passed on as information for the user and is not checked against
        // anything.
        finding.technical_details = dependency.version_range;
        findings.push_back(std::move(finding));
    }
}

// Takes the records by value so that they can be moved into the finding. All client-only mods
// share one finding, and none is made when there are none.
void add_client_only_finding(std::vector<ModInfo> client_only, std::vector<Finding>& findings) {
    if (client_only.empty())
        return;
    constexpr size_t example_count = 6;
    std::string examples;
    for (size_t index = 0; index < client_only.size() && index < example_count; ++index) {
        if (index > 0)
            examples += ", ";
        examples += fmt::format("{} ({})", client_only[index].display_name, client_only[index].mod_id);
    }
    if (client_only.size() > example_count)
        examples += fmt::format(" and {} more", client_only.size() - example_count);
    // The count and the examples must be taken before the records are moved out below, because
    // client_only is left without them afterwards.
    Finding finding = static_finding(
        "client-only-mods", model::Severity::Info, model::Confidence::High,
        fmt::format("{} client-only mods", client_only.size()),
        "These mods run only on the game client (rendering, UI, performance, etc.). They are expected in a "
        "client "
        "modpack and are skipped when generating a server. Disable individual mods below only if you are "
        "troubleshooting crashes or conflicts. Examples: " +
            examples + ".");
    finding.affected_mods = std::move(client_only);
    findings.push_back(std::move(finding));
}

// The caller asks this for Fabric and Quilt packs only. The instance's loader is used for the
// wording and does not enter the decision.
void add_loader_mismatch_finding(const ModInfo& mod, model::LoaderType instance_loader,
                                 std::vector<Finding>& findings) {
    if (mod.loader != model::LoaderType::Forge && mod.loader != model::LoaderType::NeoForge)
        return;
    Finding finding = static_finding(
        concat({"loader-mismatch-", mod.file_name}), model::Severity::Blocking, model::Confidence::High,
        concat({mod.display_name, " is a Forge mod in a Fabric pack"}),
        concat({mod.display_name, " appears to be built for Forge/NeoForge but this instance uses ",
                model::display_name(instance_loader), "."}));
    finding.affected_mods.push_back(mod);
    // The action names the jar by its file, not its mod id as the missing-dependency action does,
    // so it points at this one jar even if another has the same id.
    finding.suggested_actions.push_back(
        {"remove-mod", "Remove incompatible mod", "disable-mod", payload("file", mod.file_name)});
    findings.push_back(std::move(finding));
}

void add_unknown_mod_finding(const ModInfo& mod, std::vector<Finding>& findings) {
    if (is_known(mod))
        return;
    Finding finding =
        static_finding("unknown-mod-" + mod.file_name, model::Severity::Info, model::Confidence::Medium,
                       "Could not read mod metadata for " + mod.file_name,
                       "This jar has no readable fabric.mod.json or mods.toml. It is listed but skipped "
                       "for dependency and "
                       "duplicate checks.");
    finding.affected_mods.push_back(mod);
    findings.push_back(std::move(finding));
}

// Either sign is enough: the environment the mod declares, or its id in the list from the data
// directory. The list catches mods such as modmenu in the tests, which declare nothing.
bool is_client_only(const ModInfo& mod, const IdSet& client_only_ids) {
    return mod.environment == model::ModEnvironment::Client || client_only_ids.contains(mod.mod_id);
}

// What the checks that look at one mod at a time find in a run of the mods, each kind in mod order.
struct RunFindings {
    std::vector<Finding> unknown;
    std::vector<Finding> missing_dependencies;
    // Records instead of findings, because all runs together make a single finding whose count and
    // examples need the full list.
    std::vector<ModInfo> client_only;
    std::vector<Finding> loader_mismatches;
};

// The mods a run takes: a few hundred, each of which may cost a few records' copies and texts.
constexpr size_t mods_per_run = 256;

} // namespace

// Uses the same test as the client-only finding, so both name the same mods for the same list of
// ids. The result holds copies in listing order.
std::vector<ModInfo> collect_client_only_mods(const std::vector<ModInfo>& mods,
                                              const IdSet& client_only_ids) {
    std::vector<ModInfo> client_only;
    for (const auto& mod : mods)
        if (is_client_only(mod, client_only_ids))
            client_only.push_back(mod);
    return client_only;
}

// Returns the findings grouped by kind in a fixed order: unknown versions, unreadable mods, unread
// nested jars, duplicates, missing dependencies, client-only mods, loader mismatches. Each group
// keeps the order of the mods, and sorting by severity and title is left to the caller.
std::vector<Finding> run_static_checks(const model::InstanceInfo& instance, const IdSet& client_only_ids,
                                       const IdSet& nested_ids,
                                       const std::vector<modfile::NestedJarsLeftUnread>& nested_unread) {
    std::vector<Finding> findings;
    if (instance.minecraft_version == model::unknown_text) {
        findings.push_back(static_finding("unknown-minecraft-version", model::Severity::Info,
                                          model::Confidence::Medium,
                                          "Minecraft version could not be determined",
                                          "No launcher manifest was found and the version could not be "
                                          "inferred from mod metadata. Compatibility "
                                          "rules scoped to specific Minecraft versions may be skipped."));
    }
    // Both the version and the type must be unknown. A known loader type without a version gives
    // no finding.
    if (instance.loader.version == model::unknown_text &&
        instance.loader.loader_type == model::LoaderType::Unknown) {
        findings.push_back(static_finding("unknown-loader-version", model::Severity::Info,
                                          model::Confidence::Medium,
                                          "Mod loader version could not be determined",
                                          "Loader metadata was not found. Mod-level checks still run, but "
                                          "loader-specific rules may be skipped."));
    }
    // The checks of one mod at a time run over runs of the mods on several threads for a large
    // folder, the duplicates beside them; each kind is then put together in mod order.
    const std::vector<ModInfo>& mods = instance.mods;
    // Built before the threads start and only asked by them, so the set needs no lock.
    const InstalledIds installed(mods, nested_ids);
    // Left empty when every inner jar was read. Its presence, not its text, is what turns a
    // missing dependency into a possible one.
    std::optional<std::string> unread_names;
    if (!nested_unread.empty())
        unread_names = unread_jar_names(nested_unread);
    const model::LoaderType loader = instance.loader.loader_type;
    const bool fabric_pack = loader == model::LoaderType::Fabric || loader == model::LoaderType::Quilt;
    // The division rounds down, so runs are never shorter than 256 mods once there are that many:
    // 600 mods make 2 runs of 300, and 511 make a single run. The lower bound of 1 covers small
    // and empty folders.
    const size_t run_count = std::max<size_t>(1, mods.size() / mods_per_run);
    // Sized in full before the work starts. Each item writes to its own element, so no two threads
    // touch the same lists and the vector never moves under them.
    std::vector<RunFindings> runs(run_count);
    std::vector<Finding> duplicates;
    // A folder of one run is checked here alone: a thread would cost more than the duplicates.
    parallel::run_indexed(
        run_count + 1,
        [&](size_t item) {
            // Items 0 to run_count - 1 are runs of mods; the one extra item at the end is the
            // search for duplicates, which alone writes to that vector.
            if (item == run_count) {
                add_duplicate_findings(mods, duplicates);
                return;
            }
            RunFindings& run = runs[item];
            // Multiplying before dividing spreads the remainder and leaves neither gaps nor
            // overlaps, as each run ends where the next begins. For 1000 mods in 3 runs the bounds
            // are 0, 333, 666 and 1000. With no mods the single run covers nothing.
            for (size_t index = mods.size() * item / run_count; index < mods.size() * (item + 1) / run_count;
                 ++index) {
                const ModInfo& mod = mods[index];
                add_unknown_mod_finding(mod, run.unknown);
                add_missing_dependency_findings(mod, installed, unread_names, run.missing_dependencies);
                if (is_client_only(mod, client_only_ids))
                    run.client_only.push_back(mod);
                if (fabric_pack)
                    add_loader_mismatch_finding(mod, loader, run.loader_mismatches);
            }
        },
        run_count == 1 ? 1 : 0);
    // Goes through the runs by index, which restores mod order whichever thread finished first.
    // The elements are moved out, so each kind can be collected only once.
    const auto append_each = [&](auto RunFindings::*kind, auto& into) {
        for (RunFindings& run : runs)
            std::move((run.*kind).begin(), (run.*kind).end(), std::back_inserter(into));
    };
    append_each(&RunFindings::unknown, findings);
    add_nested_unread_findings(nested_unread, findings);
    std::move(duplicates.begin(), duplicates.end(), std::back_inserter(findings));
    append_each(&RunFindings::missing_dependencies, findings);
    std::vector<ModInfo> client_only;
    // Joined into one list first; a finding for each run would split the count and repeat the
    // examples.
    append_each(&RunFindings::client_only, client_only);
    add_client_only_finding(std::move(client_only), findings);
    append_each(&RunFindings::loader_mismatches, findings);
    return findings;
}

} // namespace kiv::scan
