/*
 * Picks the reader for a folder by one test, whether minecraftinstance.json is a file in it. Scan
 * and check must keep using the same test, or a folder could be confirmed under one set of rules
 * and read under the other.
 */
#include "core/instance/instance.h"

#include "core/instance/curseforge.h"
#include "core/instance/manual.h"
#include "core/platform/files.h"

namespace kiv::instance {

Result<ScannedInstance> scan_instance_dir(const std::filesystem::path& instance,
                                          const model::ScanOptions& options, modfile::NestedIds nested_ids,
                                          modfile::ListedJarVisitor* visitor,
                                          const modfile::JarReadingLimits& limits) {
    if (platform::is_file(instance / "minecraftinstance.json"))
        return read_curseforge_instance(instance, options, nested_ids, visitor, limits);
    return scan_manual_instance(instance, options, nested_ids, visitor, limits);
}

Result<model::InstanceInfo> scan_instance_dir(const std::filesystem::path& instance,
                                              const model::ScanOptions& options) {
    // The info is moved out of the temporary scan result, which spares a copy of the mod list.
    return std::move(TRY(scan_instance_dir(instance, options, modfile::NestedIds::Skip)).info);
}

Result<void> check_instance_dir(const std::filesystem::path& instance) {
    if (platform::is_file(instance / "minecraftinstance.json")) {
        // Only success or failure matters here, so the parsed file is dropped.
        TRY(check_curseforge_instance(instance));
        return {};
    }
    return check_manual_instance(instance);
}

} // namespace kiv::instance
