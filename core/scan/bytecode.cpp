/*
 * Finds mods whose compiled classes still name API that the anchor mod removed. ClassCheck::plan
 * turns the manifest into a NeedleSearch, a multi-pattern byte search that search_class_entries
 * runs over a jar's classes one entry at a time. visit() may do this while jars are being listed
 * and keeps each outcome under a mutex by file path; findings() takes those outcomes, searches the
 * remaining jars in parallel and builds the report. findings() must come after the visits, since
 * only the whole list tells which anchor jar counts.
 */
#include "core/scan/bytecode.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/parallel/parallel_map.h"
#include "core/platform/files.h"
#include "core/rules/data_dir.h"
#include "core/rules/version.h"

namespace kiv::scan {
namespace {

// The casts to unsigned char keep bytes from 0x80 up from being sign-extended: 0xCA, 0xFE gives
// 0xCAFE, where a signed second byte would overwrite the high half with ones.
uint16_t block_at(const char* bytes) {
    return static_cast<uint16_t>((static_cast<unsigned char>(bytes[0]) << 8) |
                                 static_cast<unsigned char>(bytes[1]));
}

bool is_class_entry(const archive::ZipEntry& entry) { return entry.name.ends_with(".class"); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

// Sorting first makes a needle's index its rank in byte order, so the search can settle "first
// needle" by comparing indices.
NeedleSearch::NeedleSearch(std::vector<std::string> needles) {
    std::sort(needles.begin(), needles.end());
    needles.erase(std::unique(needles.begin(), needles.end()), needles.end());
    m_needles = std::move(needles);
    for (size_t index = 0; index < m_needles.size(); ++index) {
        const std::string& written = m_needles[index];
        // An empty needle would occur in any content. It keeps its index but gets no form, so it
        // is never found.
        if (written.empty())
            continue;
        std::string dotted = written;
        std::replace(dotted.begin(), dotted.end(), '/', '.');
        (written.size() == 1 ? m_single_bytes : m_forms).push_back({written, index, 0});
        // Both forms carry the same index, so a hit on "a.b" is reported as the needle "a/b". A
        // needle without a slash has one form.
        if (dotted != written)
            (dotted.size() == 1 ? m_single_bytes : m_forms).push_back({std::move(dotted), index, 0});
    }
    // The window stays 0 and the shift table empty here; first_needle_in must not use either while
    // m_forms is empty.
    if (m_forms.empty())
        return;
    // The cap keeps each shift, at most 254, within a uint8_t. Forms here have at least two bytes,
    // so the window has room for a block and the default shift is at least 1.
    m_window = 255;
    for (const Form& form : m_forms)
        m_window = std::min(m_window, form.text.size());
    // The window moves on by as much as it can without passing the end of a form's first
    // m_window bytes: by the distance from the window's last two bytes to the end of that prefix
    // where those bytes occur in it, and by m_window - 1 where they occur in none.
    m_shift.assign(65536, static_cast<uint8_t>(m_window - 1));
    // With the single form "abcd" the window is 4: "ab" gets shift 2, "bc" 1, "cd" 0, and other
    // blocks keep 3. Where forms share a block the smallest shift wins, since a larger one could
    // jump over a match.
    for (Form& form : m_forms) {
        for (size_t end = 1; end < m_window; ++end) {
            uint8_t& shift = m_shift[block_at(form.text.data() + end - 1)];
            shift = std::min(shift, static_cast<uint8_t>(m_window - 1 - end));
        }
        // Taken from the prefix and not from the end of the text: for "com/a/Lang" and a window of
        // 4 it is "m/".
        form.last_block = block_at(form.text.data() + m_window - 2);
    }
    // first_needle_in finds the forms that share a block by binary search, which needs this order.
    std::stable_sort(m_forms.begin(), m_forms.end(),
                     [](const Form& a, const Form& b) { return a.last_block < b.last_block; });
}

// `best` starts one past the last index, meaning none, and only ever goes down. Finding one needle
// does not end the search, because a needle further on may sort earlier; only index 0 does, as
// nothing can beat it.
std::optional<size_t> NeedleSearch::first_needle_in(std::string_view content) const {
    size_t best = m_needles.size();
    for (const Form& form : m_single_bytes) {
        if (form.needle_index < best && content.find(form.text[0]) != std::string_view::npos)
            best = form.needle_index;
    }
    const char* data = content.data();
    // With no forms the start value m_window - 1 wraps around, and the emptiness test in the loop
    // condition keeps it from being used. Content shorter than the window never enters the loop.
    const size_t size = content.size();
    // `end` is the last byte of a window of m_window bytes; a form can only start at the window's
    // start when the window ends in its prefix's last two bytes.
    for (size_t end = m_window - 1; !m_forms.empty() && end < size && best > 0;) {
        // For "abcd" in "xxabcd", end 3 reads "ab" and moves by 2; end 5 reads "cd", whose shift
        // is 0, so the forms are compared at start 2.
        const uint16_t block = block_at(data + end - 1);
        if (const uint8_t shift = m_shift[block]; shift != 0) {
            end += shift;
            continue;
        }
        const size_t start = end + 1 - m_window;
        auto form = std::lower_bound(
            m_forms.begin(), m_forms.end(), block,
            [](const Form& candidate, uint16_t value) { return candidate.last_block < value; });
        // Several forms can end their prefix in this block, so the whole run is tried. The length
        // test comes before memcmp because a form may be longer than the window and reach past the
        // content.
        for (; form != m_forms.end() && form->last_block == block; ++form) {
            const std::string& text = form->text;
            if (form->needle_index < best && size - start >= text.size() &&
                std::memcmp(data + start, text.data(), text.size()) == 0)
                best = form->needle_index;
        }
        // One byte only, as another form may begin right after this start.
        ++end;
    }
    if (best == m_needles.size())
        return std::nullopt;
    return best;
}

// Stops at the first class entry that holds a needle, so entry order comes before needle order.
// Reaching the entry cap is no failure: the result is then "none".
Result<std::optional<std::string>> search_class_entries(const archive::ZipArchive& jar,
                                                        archive::EntryBuffer& buffer,
                                                        const NeedleSearch& needles) {
    size_t classes_read = 0;
    uint64_t bytes_left = class_bytes_cap;
    for (const archive::ZipEntry& entry : jar.entries()) {
        if (classes_read >= class_entry_cap)
            break;
        // Every entry on the way must be one that opens, as the Java runtime would have it; one
        // that cannot (encrypted, unknown method) ends this jar's search. Entries passed over are
        // checked from the central directory alone.
        if (!is_class_entry(entry)) {
            TRY(jar.check_entry_supported(entry));
            continue;
        }
        ++classes_read;
        // Charged at the declared size before the read, which the reader never lets the data pass.
        if (entry.uncompressed_size > bytes_left)
            return CoreError::io(
                fmt::format("the class entries inflate to more than the {} bytes allowed", class_bytes_cap));
        // Cannot wrap, since the size was just compared with what is left. A jar may use the cap
        // up exactly.
        bytes_left -= entry.uncompressed_size;
        const std::string_view content =
            TRY(jar.read_entry_into(entry, buffer, archive::read_limits::class_file));
        if (const auto found = needles.first_needle_in(content))
            return std::optional<std::string>(needles.needle(*found));
    }
    return std::optional<std::string>();
}

Result<std::optional<std::string>> scan_jar_class_bytes(const std::filesystem::path& jar,
                                                        const NeedleSearch& needles,
                                                        archive::MemoryAccount* account) {
    const archive::ZipArchive archive = TRY(archive::ZipArchive::open_file(jar, account));
    archive::EntryBuffer buffer(account);
    return search_class_entries(archive, buffer, needles);
}

// A null pointer is a success that means there is nothing to check; callers must test for it apart
// from the error.
Result<std::shared_ptr<const ClassCheck::Plan>>
ClassCheck::plan(const std::optional<std::filesystem::path>& data_dir) {
    const std::filesystem::path folder = TRY(rules::find_data_dir(data_dir));
    const std::filesystem::path path = folder / "manifests" / "create-6.json";
    if (!platform::is_file(path))
        return std::shared_ptr<const Plan>();
    const std::string content = TRY(platform::read_file(path));
    rules::ApiManifest manifest = TRY(rules::parse_api_manifest(content));
    // A copy, because the manifest itself moves into the Plan below with its lists whole.
    std::vector<std::string> needle_texts = manifest.removed_classes;
    needle_texts.insert(needle_texts.end(), manifest.removed_signatures.begin(),
                        manifest.removed_signatures.end());
    NeedleSearch needles(std::move(needle_texts));
    if (needles.empty())
        return std::shared_ptr<const Plan>();
    std::string anchor_lower;
    for (const char c : manifest.anchor_mod)
        anchor_lower.push_back(ascii_lower(c));
    return std::make_shared<const Plan>(
        Plan{std::move(manifest), std::move(needles), std::move(anchor_lower)});
}

Result<std::unique_ptr<ClassCheck>>
ClassCheck::prepare(const std::optional<std::filesystem::path>& data_dir) {
    std::shared_ptr<const Plan> planned = TRY(plan(data_dir));
    if (!planned)
        return std::unique_ptr<ClassCheck>();
    return std::make_unique<ClassCheck>(std::move(planned));
}

ClassCheck::ClassCheck(std::shared_ptr<const Plan> plan) : m_plan(std::move(plan)) {}

// An empty anchor would be found in each name, hence the early answer. A path without a separator
// is taken whole, since npos + 1 is 0. "mods/Create-Extra.jar" with the anchor "create" gives
// true.
bool ClassCheck::read_early(std::string_view jar_path) const {
    if (m_plan->anchor_lower.empty())
        return false;
    // The file name: what follows the last separator.
    std::string name(jar_path.substr(jar_path.rfind('/') + 1));
    std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
    return name.find(m_plan->anchor_lower) != std::string::npos;
}

// Only gathers outcomes and decides nothing about findings. A jar skipped here costs a second
// opening in findings() but does not change the result.
void ClassCheck::visit(const std::filesystem::path& jar, const model::ModInfo& mod,
                       const archive::ZipArchive& archive, archive::EntryBuffer& buffer) {
    if (mod.disabled)
        return;
    if (mod.mod_id == m_plan->manifest.anchor_mod) {
        // Relaxed order is enough because the flag publishes no other data: a worker that sees it
        // late leaves its jar to findings(). Any anchor jar in range sets it, though findings()
        // goes by the first enabled one.
        if (rules::version_matches_range(m_plan->manifest.anchor_version_range, mod.version))
            m_anchor_in_range_seen.store(true, std::memory_order_relaxed);
        return;
    }
    // A jar whose path is no valid UTF-8 is searched later through its mended file_path text, as
    // it always is; so is a jar read before any sign that the check will apply.
    if (mod.mod_id == model::unknown_text || mod.file_path != jar.native() ||
        (!m_anchor_in_range_seen.load(std::memory_order_relaxed) && !read_early(jar.native())))
        return;
    auto found =
        archive::guard_memory([&] { return search_class_entries(archive, buffer, m_plan->needles); });
    // A failed search is kept as "none", so findings() does not open the jar again.
    Outcome outcome = found ? found.release_value() : std::nullopt;
    try {
        // Held for the insertion alone; the search above runs without it, so visits do not wait
        // for each other's reading.
        const std::lock_guard lock(m_mutex);
        m_searched.insert_or_assign(mod.file_path, std::move(outcome));
    } catch (const std::bad_alloc&) {
        // Not kept: the jar is searched again by findings().
    }
}

std::vector<model::Finding> ClassCheck::findings(const model::InstanceInfo& instance) const {
    const model::ModInfo* anchor = nullptr;
    for (const auto& mod : instance.mods) {
        if (!mod.disabled && mod.mod_id == m_plan->manifest.anchor_mod) {
            anchor = &mod;
            break;
        }
    }
    // Only the first enabled anchor jar is asked, even if a later one lies in the range.
    if (!anchor || !rules::version_matches_range(m_plan->manifest.anchor_version_range, anchor->version))
        return {};

    std::vector<const model::ModInfo*> candidates;
    for (const auto& mod : instance.mods) {
        if (!mod.disabled && mod.mod_id != m_plan->manifest.anchor_mod && mod.mod_id != model::unknown_text)
            candidates.push_back(&mod);
    }
    archive::MemoryBudget memory;
    const auto hits = parallel::parallel_map(candidates, [&](const model::ModInfo* mod) -> Outcome {
        {
            // The inner block releases the lock before a jar is opened, so one slow jar does not
            // hold up the other workers.
            const std::lock_guard lock(m_mutex);
            if (const auto searched = m_searched.find(mod->file_path); searched != m_searched.end())
                return searched->second;
        }
        // Each jar has an account of its own, drawn on the one budget that the parallel searches
        // share.
        archive::MemoryAccount account(memory);
        auto found = archive::guard_memory([&] {
            return scan_jar_class_bytes(std::filesystem::path(mod->file_path), m_plan->needles, &account);
        });
        return found ? found.release_value() : std::nullopt;
    });

    // Built in sequence from results that line up with the candidates by index, which keeps the
    // findings in mod order whichever worker finished first.
    std::vector<model::Finding> findings;
    for (size_t index = 0; index < candidates.size(); ++index) {
        if (!hits[index])
            continue;
        const model::ModInfo& mod = *candidates[index];
        const std::string& needle = *hits[index];
        model::Finding finding;
        finding.id = fmt::format("bytecode-{}-{}", m_plan->manifest.anchor_mod, mod.mod_id);
        finding.severity = model::Severity::Blocking;
        finding.confidence = model::Confidence::High;
        finding.title = fmt::format("{} may be incompatible with Create 6", mod.display_name);
        finding.explanation = fmt::format("{} references removed Create API `{}`. {}", mod.display_name,
                                          needle, m_plan->manifest.message);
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

// No listing calls visit() on this check, so findings() opens each candidate jar itself.
Result<std::vector<model::Finding>> sniff_create6_api(const model::InstanceInfo& instance,
                                                      const std::optional<std::filesystem::path>& data_dir) {
    const std::unique_ptr<ClassCheck> check = TRY(ClassCheck::prepare(data_dir));
    if (!check)
        return std::vector<model::Finding>();
    return check->findings(instance);
}

} // namespace kiv::scan
