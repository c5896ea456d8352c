#pragma once

// The class-file check: when an enabled jar of the manifest's anchor mod (Create) lies in the
// manifest's version range, the compiled classes of every other enabled jar are searched for
// class names and signatures that the anchor removed, and each jar that still names one is
// reported. The search is a plain byte search, in slash form and in dotted form.
//
// The scan prepares a ClassCheck before it reads the jars and hands it to the listing, so that
// each jar's classes are searched in the same reading as its metadata; which jars count is decided
// once all are listed, and a jar the reading did not search is opened then.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/archive/memory_budget.h"
#include "core/archive/zip_reader.h"
#include "core/base/result.h"
#include "core/model/scan_records.h"
#include "core/modfile/mod.h"
#include "core/rules/reference_lists.h"

namespace kiv::scan {

// At most this many class entries are read from one jar, in archive order.
inline constexpr size_t class_entry_cap = 400;
// What the class entries read from one jar may inflate to in all. The first 400 classes of a real
// mod come to a few megabytes; a jar whose classes claim far more ends its search before it can
// keep a scan busy for minutes.
inline constexpr uint64_t class_bytes_cap = 64ull << 20;

// The needles prepared for searching: sorted, without repeats, each known in the form it was
// written and in its dotted form. Built once per scan, shared read-only by the workers. All forms
// are searched in one pass over the content that moves its window by up to the length of the
// shortest form (Wu and Manber's shift table over two-byte blocks).
class NeedleSearch {
public:
    explicit NeedleSearch(std::vector<std::string> needles);

    bool empty() const { return m_forms.empty() && m_single_bytes.empty(); }
    // The first needle (in sorted order) that occurs in the content in either form.
    std::optional<size_t> first_needle_in(std::string_view content) const;
    const std::string& needle(size_t index) const { return m_needles[index]; }

private:
    struct Form {
        std::string text;
        size_t needle_index;
        uint16_t last_block; // the two bytes that end the form's first m_window bytes
    };
    std::vector<std::string> m_needles;
    std::vector<Form> m_single_bytes; // forms of one byte, found with memchr
    std::vector<Form> m_forms;        // the others, ordered by last_block
    size_t m_window = 0;              // the length of the shortest of them, at most 255
    // How far the window may move on when it ends in these two bytes; 0 where a form may end.
    std::vector<uint8_t> m_shift;
};

// The needle found in the jar's first class entries, none, or the failure that ended the
// search (the jar cannot be opened, is no zip, an entry cannot be opened or read, or the classes
// inflate past class_bytes_cap). With an account, what the search holds is charged to it (see
// core/archive/memory_budget.h).
Result<std::optional<std::string>> scan_jar_class_bytes(const std::filesystem::path& jar,
                                                        const NeedleSearch& needles,
                                                        archive::MemoryAccount* account = nullptr);
// The same over a jar that is open, its entries read into `buffer`. Entries that are not class
// entries are checked from the central directory only (they must be ones that open).
Result<std::optional<std::string>> search_class_entries(const archive::ZipArchive& jar,
                                                        archive::EntryBuffer& buffer,
                                                        const NeedleSearch& needles);

// The class-file check of one scan. As a listing's visitor it searches the classes of the jars
// that may count while they are read: those read first (whose file names hold the anchor's id,
// so the anchor and most of its addons come early) and, once an enabled anchor jar in range has
// been read, all others. findings() then applies the rules as they stand to the whole list.
class ClassCheck final : public modfile::ListedJarVisitor {
public:
    // What the checks search for, read from the manifest once: shared by the checks of any
    // number of scans, as it changes no more than the manifest does.
    struct Plan {
        rules::ApiManifest manifest;
        NeedleSearch needles;
        std::string anchor_lower; // the anchor id in lower case, looked for in file names
    };

    // Settles the data directory itself (as the scan was given it) and reads
    // manifests/create-6.json. None when there is no manifest file or it names nothing to search
    // for, so no jar can give a finding; a manifest that cannot be read (Io) or parsed (Json) fails.
    static Result<std::shared_ptr<const Plan>> plan(const std::optional<std::filesystem::path>& data_dir);
    // A check of its own from plan().
    static Result<std::unique_ptr<ClassCheck>> prepare(const std::optional<std::filesystem::path>& data_dir);

    explicit ClassCheck(std::shared_ptr<const Plan> plan);

    bool read_early(std::string_view jar_path) const override;
    void visit(const std::filesystem::path& jar, const model::ModInfo& mod,
               const archive::ZipArchive& archive, archive::EntryBuffer& buffer) override;

    // The findings for the instance's mods: none unless the first enabled jar of the anchor mod lies
    // in the range; then one for each other enabled jar with a known id that holds a needle, in mod
    // order. Jars not searched while they were listed are searched now, on the data-parallel pool.
    std::vector<model::Finding> findings(const model::InstanceInfo& instance) const;

private:
    // What searching one jar gave: the needle found, or none (also when the search failed).
    using Outcome = std::optional<std::string>;

    const std::shared_ptr<const Plan> m_plan;
    std::atomic<bool> m_anchor_in_range_seen{false};
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Outcome> m_searched; // by file_path
};

// Settles the data directory itself (as the scan was given it) and reads
// manifests/create-6.json; no manifest file means no findings. A manifest that cannot be read
// (Io) or parsed (Json) fails the scan; jars that cannot be searched are passed over.
Result<std::vector<model::Finding>> sniff_create6_api(const model::InstanceInfo& instance,
                                                      const std::optional<std::filesystem::path>& data_dir);

} // namespace kiv::scan
