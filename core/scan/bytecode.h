#pragma once

// The class-file check: when an enabled jar of the manifest's anchor mod (Create) lies in the
// manifest's version range, the compiled classes of every other enabled jar are searched for
// class names and signatures that the anchor removed, and each jar that still names one is
// reported. The search is a plain byte search, in slash form and in dotted form.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/memory_budget.h"
#include "core/base/result.h"
#include "core/model/scan_records.h"

namespace kiv::scan {

// At most this many class entries are read from one jar, in archive order.
inline constexpr size_t class_entry_cap = 400;
// What the class entries read from one jar may inflate to in all. The first 400 classes of a real
// mod come to a few megabytes; a jar whose classes claim far more ends its search before it can
// keep a scan busy for minutes.
inline constexpr uint64_t class_bytes_cap = 64ull << 20;

// The needles prepared for searching: sorted, without repeats, each known in the form it was
// written and in its dotted form. Built once per scan, shared read-only by the workers.
class NeedleSearch {
public:
    explicit NeedleSearch(std::vector<std::string> needles);

    bool empty() const { return m_forms.empty() && m_short_forms.empty(); }
    // The first needle (in sorted order) that occurs in the content in either form.
    std::optional<size_t> first_needle_in(std::string_view content) const;
    const std::string& needle(size_t index) const { return m_needles[index]; }

private:
    struct Form {
        std::string text;
        size_t needle_index;
    };
    std::vector<std::string> m_needles;
    // Forms of four bytes or more, found through their first four bytes in one pass over the
    // content; shorter forms are searched one by one.
    std::vector<Form> m_forms;
    std::vector<Form> m_short_forms;
    std::vector<std::uint64_t> m_two_byte_filter; // 65536 bits: first two bytes of a long form
};

// The needle found in the jar's first class entries, none, or the failure that ended the
// search (the jar cannot be opened, is no zip, an entry cannot be opened or read, or the classes
// inflate past class_bytes_cap).
// With an account, what the search holds is charged to it (see core/archive/memory_budget.h).
Result<std::optional<std::string>> scan_jar_class_bytes(const std::filesystem::path& jar,
                                                        const NeedleSearch& needles,
                                                        archive::MemoryAccount* account = nullptr);

// Settles the data directory itself (as the scan was given it) and reads
// manifests/create-6.json; no manifest file means no findings. A manifest that cannot be read
// (Io) or parsed (Json) fails the scan; jars that cannot be searched are passed over.
Result<std::vector<model::Finding>> sniff_create6_api(const model::InstanceInfo& instance,
                                                      const std::optional<std::filesystem::path>& data_dir);

} // namespace kiv::scan
