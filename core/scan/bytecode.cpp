#include "core/scan/bytecode.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/archive/memory_budget.h"
#include "core/archive/zip_reader.h"
#include "core/parallel/parallel_map.h"
#include "core/platform/files.h"
#include "core/rules/data_dir.h"
#include "core/rules/reference_lists.h"
#include "core/rules/version.h"

namespace kiv::scan {
namespace {

std::uint16_t two_bytes(const char* bytes) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                      static_cast<unsigned char>(bytes[1]));
}

bool is_class_entry(const archive::ZipEntry& entry) { return entry.name.ends_with(".class"); }

} // namespace

NeedleSearch::NeedleSearch(std::vector<std::string> needles) : m_two_byte_filter(65536 / 64, 0) {
    std::sort(needles.begin(), needles.end());
    needles.erase(std::unique(needles.begin(), needles.end()), needles.end());
    m_needles = std::move(needles);
    for (size_t index = 0; index < m_needles.size(); ++index) {
        const std::string& written = m_needles[index];
        if (written.empty())
            continue;
        std::string dotted = written;
        std::replace(dotted.begin(), dotted.end(), '/', '.');
        for (std::string* form : {&m_needles[index], &dotted}) {
            if (form == &dotted && dotted == written)
                break;
            if (form->size() >= 4) {
                const std::uint16_t key = two_bytes(form->data());
                m_two_byte_filter[key / 64] |= std::uint64_t{1} << (key % 64);
                m_forms.push_back({*form, index});
            } else {
                m_short_forms.push_back({*form, index});
            }
        }
    }
    // Forms sharing their first bytes sit together, so a candidate position compares only
    // against the forms that can start there.
    std::stable_sort(m_forms.begin(), m_forms.end(),
                     [](const Form& a, const Form& b) { return a.text.compare(0, 4, b.text, 0, 4) < 0; });
}

std::optional<size_t> NeedleSearch::first_needle_in(std::string_view content) const {
    size_t best = m_needles.size();
    for (const Form& form : m_short_forms) {
        if (form.needle_index < best && content.find(form.text) != std::string_view::npos)
            best = form.needle_index;
    }
    if (!m_forms.empty() && content.size() >= 4) {
        const char* data = content.data();
        const size_t last_start = content.size() - 4;
        for (size_t position = 0; position <= last_start && best > 0; ++position) {
            const std::uint16_t key = two_bytes(data + position);
            if ((m_two_byte_filter[key / 64] & (std::uint64_t{1} << (key % 64))) == 0)
                continue;
            const std::string_view window(data + position, 4);
            auto candidate = std::lower_bound(m_forms.begin(), m_forms.end(), window,
                                              [](const Form& form, std::string_view w) {
                                                  return std::string_view(form.text).substr(0, 4) < w;
                                              });
            for (; candidate != m_forms.end() && std::string_view(candidate->text).substr(0, 4) == window;
                 ++candidate) {
                if (candidate->needle_index >= best)
                    continue;
                const std::string& text = candidate->text;
                if (content.size() - position >= text.size() &&
                    std::memcmp(data + position, text.data(), text.size()) == 0)
                    best = candidate->needle_index;
            }
        }
    }
    if (best == m_needles.size())
        return std::nullopt;
    return best;
}

Result<std::optional<std::string>> scan_jar_class_bytes(const std::filesystem::path& jar,
                                                        const NeedleSearch& needles,
                                                        archive::MemoryAccount* account) {
    const archive::ZipArchive archive = TRY(archive::ZipArchive::open_file(jar, account));
    size_t classes_read = 0;
    uint64_t bytes_left = class_bytes_cap;
    for (const archive::ZipEntry& entry : archive.entries()) {
        if (classes_read >= class_entry_cap)
            break;
        // Every entry is opened on the way, as the Java runtime would; one that cannot be
        // opened (encrypted, unknown method, damaged header) ends this jar's search.
        if (!is_class_entry(entry)) {
            TRY(archive.open_entry(entry));
            continue;
        }
        ++classes_read;
        // Charged at the declared size before the read, which the reader never lets the data pass.
        if (entry.uncompressed_size > bytes_left)
            return CoreError::io(
                fmt::format("the class entries inflate to more than the {} bytes allowed", class_bytes_cap));
        bytes_left -= entry.uncompressed_size;
        const archive::HeldMemory held = TRY(archive::HeldMemory::take(
            account, std::min(entry.uncompressed_size, archive::read_limits::class_file.max_bytes)));
        const std::string content = TRY(archive.read_entry(entry, archive::read_limits::class_file));
        if (const auto found = needles.first_needle_in(content))
            return std::optional<std::string>(needles.needle(*found));
    }
    return std::optional<std::string>();
}

Result<std::vector<model::Finding>> sniff_create6_api(const model::InstanceInfo& instance,
                                                      const std::optional<std::filesystem::path>& data_dir) {
    const std::filesystem::path folder = TRY(rules::find_data_dir(data_dir));
    const std::filesystem::path path = folder / "manifests" / "create-6.json";
    if (!platform::is_file(path))
        return std::vector<model::Finding>();
    const std::string content = TRY(platform::read_file(path));
    const rules::ApiManifest manifest = TRY(rules::parse_api_manifest(content));

    const model::ModInfo* anchor = nullptr;
    for (const auto& mod : instance.mods) {
        if (!mod.disabled && mod.mod_id == manifest.anchor_mod) {
            anchor = &mod;
            break;
        }
    }
    if (!anchor || !rules::version_matches_range(manifest.anchor_version_range, anchor->version))
        return std::vector<model::Finding>();

    std::vector<std::string> needle_texts = manifest.removed_classes;
    needle_texts.insert(needle_texts.end(), manifest.removed_signatures.begin(),
                        manifest.removed_signatures.end());
    const NeedleSearch needles(std::move(needle_texts));
    if (needles.empty())
        return std::vector<model::Finding>();

    std::vector<const model::ModInfo*> candidates;
    for (const auto& mod : instance.mods) {
        if (!mod.disabled && mod.mod_id != manifest.anchor_mod && mod.mod_id != model::unknown_text)
            candidates.push_back(&mod);
    }
    archive::MemoryBudget memory;
    const auto hits = parallel::parallel_map(candidates, [&needles, &memory](const model::ModInfo* mod) {
        archive::MemoryBudget::Account account(memory);
        auto found = archive::guard_memory(
            [&] { return scan_jar_class_bytes(std::filesystem::path(mod->file_path), needles, &account); });
        return found ? found.release_value() : std::nullopt;
    });

    std::vector<model::Finding> findings;
    for (size_t index = 0; index < candidates.size(); ++index) {
        if (!hits[index])
            continue;
        const model::ModInfo& mod = *candidates[index];
        const std::string& needle = *hits[index];
        model::Finding finding;
        finding.id = fmt::format("bytecode-{}-{}", manifest.anchor_mod, mod.mod_id);
        finding.severity = model::Severity::Blocking;
        finding.confidence = model::Confidence::High;
        finding.title = fmt::format("{} may be incompatible with Create 6", mod.display_name);
        finding.explanation = fmt::format("{} references removed Create API `{}`. {}", mod.display_name,
                                          needle, manifest.message);
        finding.affected_mods.push_back(mod);
        finding.suggested_actions.push_back(
            {"disable-mod", "Disable incompatible addon", "disable-mod", std::nullopt});
        finding.sources = {"bytecode"};
        finding.technical_details = needle;
        finding.rule_id = "create-6-api-sniff";
        findings.push_back(std::move(finding));
    }
    return findings;
}

} // namespace kiv::scan
