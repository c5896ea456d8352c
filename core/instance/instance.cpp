#include "core/instance/instance.h"

#include "core/instance/curseforge.h"
#include "core/instance/manual.h"
#include "core/platform/files.h"

namespace kiv::instance {

Result<model::InstanceInfo> scan_instance_dir(const std::filesystem::path& instance, const model::ScanOptions& options) {
    if (platform::is_file(instance / "minecraftinstance.json"))
        return read_curseforge_instance(instance, options);
    return scan_manual_instance(instance, options);
}

} // namespace kiv::instance
