/*
 * Ranks two batches of findings as one list and counts what such a list says about the jars.
 * Merging takes both lists by value and returns a new one, so its result can be passed in again
 * with a further batch. The summary tallies findings by severity, then uses the set of affected
 * ids to count the jars left unnamed.
 */
#include "core/scan/findings.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace kiv::scan {

std::vector<model::Finding> merge_and_sort_findings(std::vector<model::Finding> first,
                                                    std::vector<model::Finding> second) {
    first.reserve(first.size() + second.size());
    std::move(second.begin(), second.end(), std::back_inserter(first));
    // The order is found on their positions, so that each finding, a record of many parts, is
    // moved once. std::string compares through char_traits<char>, which orders bytes as unsigned
    // values, so "B" < "a" and "10 ..." < "9 ...": no locale, no case folding.
    std::vector<uint32_t> order(first.size());
    std::iota(order.begin(), order.end(), uint32_t{0});
    std::stable_sort(order.begin(), order.end(), [&](uint32_t left, uint32_t right) {
        // Both positions index `first`, which must stay unmoved until the sort ends, since the
        // comparison reads its titles.
        const model::Finding& a = first[left];
        const model::Finding& b = first[right];
        if (a.severity != b.severity)
            return a.severity > b.severity;
        if (a.confidence != b.confidence)
            return a.confidence > b.confidence;
        return a.title < b.title;
    });
    std::vector<model::Finding> sorted;
    sorted.reserve(first.size());
    for (const uint32_t position : order)
        sorted.push_back(std::move(first[position]));
    return sorted;
}

std::unordered_set<std::string_view> affected_mod_ids(const std::vector<model::Finding>& findings) {
    std::unordered_set<std::string_view> ids;
    for (const auto& finding : findings) {
        for (const auto& mod : finding.affected_mods)
            ids.insert(mod.mod_id);
    }
    return ids;
}

model::ScanSummary summarize_findings(const std::vector<model::ModInfo>& mods,
                                      const std::vector<model::Finding>& findings) {
    model::ScanSummary summary;
    for (const auto& finding : findings) {
        switch (finding.severity) {
        case model::Severity::Blocking: ++summary.blocking; break;
        case model::Severity::Warning: ++summary.warning; break;
        case model::Severity::Info: ++summary.info; break;
        }
    }
    // The set holds views into `findings`, which outlives this local.
    const auto named = affected_mod_ids(findings);
    for (const auto& mod : mods) {
        // Jars are counted here, not ids: two jars with id "a" add two, or none once a finding
        // names "a". Jars with the unknown id are never counted.
        if (mod.mod_id != model::unknown_text && !named.contains(mod.mod_id))
            ++summary.ok;
    }
    return summary;
}

} // namespace kiv::scan
