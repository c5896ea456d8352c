/*
 * Writes a synthetic mod pack: a launcher manifest, and a mods folder of zip jars with invented
 * metadata, classes, textures and nested jars. make_instance first plans the jars in sequence,
 * from a generator seeded by the shape, then lets parallel_map run write_jar over the plans. Each
 * call starts its own generator from the seed in its plan, so the jars share no random state and
 * need no lock. The order of draws matters: adding, dropping or moving one can change what follows
 * for the same seed.
 */
#include "tools/make_instance/instance_maker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "core/archive/zip_writer.h"
#include "core/parallel/parallel_map.h"
#include "core/platform/files.h"
#include "core/platform/folder_opener.h"
#include "core/platform/output_folder.h"

namespace kiv::tools {

namespace {

namespace fs = std::filesystem;

// The standard engine's output is fixed by the C++ standard; the distributions are not, so
// the few draws needed are written out here to keep the bytes the same on every library.
class Random {
public:
    explicit Random(uint64_t seed) : m_engine(seed) {}
    uint64_t next() { return m_engine(); }
    // A bound of zero gives 0 without taking a draw and keeps the modulo from dividing by zero.
    // Otherwise the result is 0 to bound - 1.
    uint64_t below(uint64_t bound) { return bound == 0 ? 0 : next() % bound; }
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2 to the power
    // -53, so the result can be 0 but never 1. Thus chance(0) is never true and chance(1) always
    // is.
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    bool chance(double probability) { return unit() < probability; }
    // Sizes spread evenly on a log scale, as file sizes tend to be.
    uint64_t log_uniform(uint64_t low, uint64_t high) {
        // The low end must be above zero, since its logarithm is taken. About half the draws fall
        // below the geometric mean: for 400 and 24000 that is near 3098, far under the midpoint of
        // 12200.
        const double value =
            std::exp(std::log(static_cast<double>(low)) +
                     unit() * (std::log(static_cast<double>(high)) - std::log(static_cast<double>(low))));
        return static_cast<uint64_t>(value);
    }

private:
    std::mt19937_64 m_engine;
};

const char* const class_words[] = {
    "java/lang/Object",
    "java/lang/String",
    "net/minecraft/class_1792",
    "net/minecraft/class_2248",
    "net/minecraft/world/level/Level",
    "<init>",
    "<clinit>",
    "Code",
    "LineNumberTable",
    "LocalVariableTable",
    "StackMapTable",
    "SourceFile",
    "()V",
    "(Ljava/lang/String;)V",
    "this",
    "Lnet/minecraft/class_1799;",
    "RuntimeVisibleAnnotations",
    "Lorg/spongepowered/asm/mixin/Mixin;",
    "fabric-api",
    "Signature",
};

// A fixed time stamp, so the same options give the same bytes whenever they run.
archive::ZipWriterOptions jar_options() {
    archive::ZipWriterOptions options;
    options.time = archive::DosDateTime::from_unix_seconds(1704067200); // 2024-01-01 00:00:00 UTC
    return options;
}

// A class file: the magic and version, then a constant pool of words and random bytes, which
// compresses about as well as real class files do.
std::string class_bytes(Random& random, size_t size, const std::string& own_name) {
    // The length is given because the text contains zero bytes, the first of which would end a
    // plain C string.
    std::string out("\xCA\xFE\xBA\xBE\x00\x00\x00\x41", 8);
    out += own_name;
    while (out.size() < size) {
        if (random.chance(0.7)) {
            out += class_words[random.below(std::size(class_words))];
        } else {
            for (int count = 0; count < 8; ++count)
                out.push_back(static_cast<char>(random.next() & 0xff));
        }
    }
    // The last piece may run past the size, so the tail is cut to meet it exactly.
    out.resize(size);
    return out;
}

std::string noise(Random& random, size_t size) {
    std::string out(size, '\0');
    // Each draw fills eight bytes, lowest first by shifting, so the host's byte order plays no
    // part. The inner bound cuts the final group: 300 bytes take 38 draws, the last giving only 4.
    for (size_t index = 0; index < size; index += 8) {
        const uint64_t value = random.next();
        for (size_t byte = 0; byte < 8 && index + byte < size; ++byte)
            out[index + byte] = static_cast<char>((value >> (8 * byte)) & 0xff);
    }
    return out;
}

// What is decided about one jar before writing starts. The mod_id must differ between plans,
// because temporary nested jars are named after it and several jars may be in progress in the same
// folder.
struct JarPlan {
    size_t index = 0;
    std::string mod_id;
    std::string file_name;
    uint64_t target_bytes = 0;
    enum class Kind { Fabric, Quilt, Forge, None } kind = Kind::Fabric;
    size_t nested = 0;
    uint64_t seed = 0;
};

std::string fabric_json(const JarPlan& plan, Random& random, size_t jar_count) {
    static const char* const environments[] = {"*", "*", "*", "client", "server"};
    std::string depends = "\"fabricloader\": \">=0.15.0\", \"minecraft\": [\"1.20.1\"], \"java\": \">=17\"";
    if (random.chance(0.6))
        depends += ", \"fabric-api\": \"*\"";
    // Links to other mods of the pack, and now and then to one that is not there.
    for (int link = 0; link < 2; ++link)
        if (random.chance(0.3))
            depends += fmt::format(", \"mod_{:03}\": \">=1.0.0\"", random.below(jar_count));
    if (random.chance(0.03))
        depends += ", \"missing-library\": \"*\"";
    return fmt::format(R"({{
  "schemaVersion": 1,
  "id": "{}",
  "version": "{}.{}.{}+1.20.1",
  "name": "Generated Mod {}",
  "description": "A mod made by the instance generator.",
  "environment": "{}",
  "entrypoints": {{ "main": ["com.example.{}.Main"] }},
  "mixins": ["{}.mixins.json"],
  "depends": {{ {} }},
  "suggests": {{ "modmenu": ">=7.0" }}
}})",
                       plan.mod_id, 1 + random.below(5), random.below(20), random.below(10), plan.index,
                       environments[random.below(std::size(environments))], plan.mod_id, plan.mod_id,
                       depends);
}

// The raw string needs its toml delimiter: a version range such as [47,) is followed by a quote,
// and that pair would end a plain raw string. Doubled braces come out single, leaving
// ${file.jarVersion} for Forge to fill in.
std::string forge_toml(const JarPlan& plan) {
    return fmt::format(R"toml(modLoader="javafml"
loaderVersion="[47,)"
license="MIT"

[[mods]]
modId="{}"
version="${{file.jarVersion}}"
displayName="Generated Forge Mod {}"
description='''A Forge mod made by the instance generator.'''

[[dependencies.{}]]
    modId="forge"
    mandatory=true
    versionRange="[47,)"
    ordering="NONE"
    side="BOTH"
[[dependencies.{}]]
    modId="minecraft"
    mandatory=true
    versionRange="[1.20.1,1.21)"
    ordering="NONE"
    side="BOTH"
)toml",
                       plan.mod_id, plan.index, plan.mod_id, plan.mod_id);
}

Result<void> add_classes(archive::ZipWriter& writer, Random& random, const std::string& package,
                         uint64_t budget, size_t& class_count) {
    const uint64_t start = writer.bytes_written();
    // The budget is checked before each entry, so the last one may overshoot it, and a budget of 0
    // adds none. Fifty classes share a folder: index 120 becomes p2/Class120.class.
    for (size_t index = 0; writer.bytes_written() - start < budget; ++index) {
        const std::string name = fmt::format("{}/p{}/Class{}.class", package, index / 50, index);
        const size_t size = static_cast<size_t>(random.log_uniform(400, 24000));
        TRY(writer.add_bytes(name, class_bytes(random, size, name)));
        ++class_count;
    }
    return {};
}

// A small library jar for META-INF/jars/, written beside the outer jar and removed after.
Result<void> add_nested_jar(archive::ZipWriter& outer, const fs::path& folder, const JarPlan& plan,
                            size_t nested_index, Random& random, size_t& class_count) {
    const std::string library_id = fmt::format("{}-lib{}", plan.mod_id, nested_index);
    const fs::path temporary = folder / fmt::format(".{}.nested", library_id);
    {
        // The block ends the inner writer's life before the file is read back; finish must come
        // first, as a zip's directory of entries stands at its end.
        auto inner = TRY(archive::ZipWriter::create(temporary, jar_options()));
        TRY(inner.add_bytes("fabric.mod.json",
                            fmt::format(R"({{"schemaVersion": 1, "id": "{}", "version": "1.0.{}"}})",
                                        library_id, nested_index)));
        TRY(add_classes(inner, random, "com/example/" + library_id, random.log_uniform(20000, 400000),
                        class_count));
        TRY(inner.finish());
    }
    // The temporary file is removed before the read is checked, so that a failed read does not
    // leave it behind.
    auto bytes = platform::read_file(temporary);
    (void)platform::remove_file(temporary);
    if (!bytes)
        return bytes.error();
    return outer.add_bytes(fmt::format("META-INF/jars/{}.jar", library_id), *bytes);
}

// Returns the number of class entries, those in nested jars included. nested_written is set only
// once the nested jars are in; an earlier failure leaves the caller's value alone.
Result<size_t> write_jar(const fs::path& mods, const JarPlan& plan, size_t jar_count,
                         size_t& nested_written) {
    Random random(plan.seed);
    size_t class_count = 0;
    auto writer = TRY(archive::ZipWriter::create(mods / plan.file_name, jar_options()));
    TRY(writer.add_bytes("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nFabric-Loom-Remap: true\r\n\r\n"));
    switch (plan.kind) {
    case JarPlan::Kind::Fabric:
        TRY(writer.add_bytes("fabric.mod.json", fabric_json(plan, random, jar_count)));
        break;
    case JarPlan::Kind::Quilt:
        TRY(writer.add_bytes(
            "quilt.mod.json",
            fmt::format(
                R"({{"schema_version": 1, "id": "{}", "version": "2.0.0", "quilt_loader": {{"id": "{}"}}}})",
                plan.mod_id, plan.mod_id)));
        break;
    case JarPlan::Kind::Forge: TRY(writer.add_bytes("META-INF/mods.toml", forge_toml(plan))); break;
    case JarPlan::Kind::None: break;
    }
    TRY(writer.add_bytes(
        plan.mod_id + ".mixins.json",
        fmt::format(R"({{"required": true, "package": "com.example.{}.mixin", "mixins": []}})",
                    plan.mod_id)));
    for (size_t nested = 0; nested < plan.nested; ++nested)
        TRY(add_nested_jar(writer, mods, plan, nested, random, class_count));
    nested_written = plan.nested;

    // Classes first, as build tools write them, then assets: about three fifths classes.
    const uint64_t remaining =
        plan.target_bytes > writer.bytes_written() ? plan.target_bytes - writer.bytes_written() : 0;
    // What the jar already holds, nested jars included, counts towards the target: with 1,000,000
    // wanted and 100,000 written, classes get 540,000. Once the target is passed, remaining is 0
    // instead of wrapping round to a huge number.
    TRY(add_classes(writer, random, "com/example/" + plan.mod_id, remaining * 3 / 5, class_count));
    TRY(writer.add_bytes(
        fmt::format("assets/{}/lang/en_us.json", plan.mod_id),
        fmt::format(R"({{"item.{}.thing": "Thing", "block.{}.stone": "Stone"}})", plan.mod_id, plan.mod_id)));
    // The target is a floor: the last texture and model may carry the jar past it, and a jar
    // already there gets none.
    for (size_t index = 0; writer.bytes_written() < plan.target_bytes; ++index) {
        const std::string base = fmt::format("assets/{}/textures/block/t{}", plan.mod_id, index);
        std::string png("\x89PNG\r\n\x1a\n", 8);
        png += noise(random, static_cast<size_t>(random.log_uniform(300, 60000)));
        TRY(writer.add_bytes(base + ".png", png));
        TRY(writer.add_bytes(
            fmt::format("assets/{}/models/block/t{}.json", plan.mod_id, index),
            fmt::format(R"({{"parent": "block/cube_all", "textures": {{"all": "{}:block/t{}"}}}})",
                        plan.mod_id, index)));
    }
    TRY(writer.finish());
    return class_count;
}

// The file names must follow the pattern make_instance gives its plans, padded to three digits, so
// 7 is mod_007.jar. The disabled jars are not listed.
std::string instance_json(size_t jar_count) {
    std::string addons;
    for (size_t index = 0; index < jar_count; ++index)
        addons += fmt::format(R"({}{{"addonID": {}, "installedFile": {{"fileName": "mod_{:03}.jar"}}}})",
                              index == 0 ? "" : ",\n    ", 300000 + index, index);
    return fmt::format(R"({{
  "baseModLoader": {{
    "name": "fabric-0.15.7-1.20.1",
    "forgeVersion": "0.15.7",
    "minecraftVersion": "1.20.1"
  }},
  "gameVersion": "1.20.1",
  "name": "Generated Pack",
  "modFolderPath": null,
  "installPath": "",
  "installedAddons": [
    {}
  ]
}})",
                       addons);
}

} // namespace

Result<InstanceStats> make_instance(const InstanceShape& shape) {
    const fs::path mods = shape.out / "mods";
    TRY(platform::open_output_folder(mods / "disabled", platform::CreateMissing::Yes));
    TRY(platform::write_file_replacing(shape.out / "minecraftinstance.json", instance_json(shape.jars)));

    Random random(shape.seed);
    std::vector<JarPlan> plans(shape.jars);
    double weight_total = 0;
    std::vector<double> weights(shape.jars);
    for (size_t index = 0; index < shape.jars; ++index) {
        // One jar in ten is a large one (10-40 MB before scaling), the rest 100 KB to 2 MB.
        weights[index] = random.chance(0.1) ? static_cast<double>(random.log_uniform(10 << 20, 40 << 20))
                                            : static_cast<double>(random.log_uniform(100 << 10, 2 << 20));
        weight_total += weights[index];
    }
    // The weights fix only the proportions, so their sum must be known before any target is set.
    // Two jars weighing 1 MB and 3 MB with a total of 600 MB give a scale of 150, hence 150 MB and
    // 450 MB. With no jars the sum is 0 and the division is skipped.
    const double scale = weight_total > 0 ? static_cast<double>(shape.total_mb << 20) / weight_total : 0;
    for (size_t index = 0; index < shape.jars; ++index) {
        JarPlan& plan = plans[index];
        plan.index = index;
        plan.mod_id = fmt::format("mod_{:03}", index);
        plan.file_name = plan.mod_id + ".jar";
        plan.target_bytes = static_cast<uint64_t>(weights[index] * scale);
        const uint64_t kind = random.below(100);
        // Out of 100 values, 0 to 84 give Fabric, 85 to 89 Quilt, 90 to 96 Forge and 97 to 99 a
        // jar without metadata; 92 is thus Forge.
        plan.kind = kind < 85   ? JarPlan::Kind::Fabric
                    : kind < 90 ? JarPlan::Kind::Quilt
                    : kind < 97 ? JarPlan::Kind::Forge
                                : JarPlan::Kind::None;
        // Only Fabric plans reach the chance draw, so other kinds take no draws here. About 15 in
        // 100 Fabric jars get one to three nested jars.
        plan.nested = plan.kind == JarPlan::Kind::Fabric && random.chance(0.15) ? 1 + random.below(3) : 0;
        plan.seed = random.next();
    }
    // Two small disabled jars, as a pack whose user turned mods off has.
    for (size_t index = 0; index < 2 && shape.jars > 0; ++index) {
        // A copy, since push_back below may move the vector's elements. It keeps the kind and seed
        // of the plan it came from but takes its own id, path and a fixed 51,200-byte target
        // outside the scaling. With a single jar, the second pass copies the first disabled plan.
        JarPlan plan = plans[index];
        plan.mod_id = fmt::format("old_{}", index);
        plan.file_name = fmt::format("disabled/old_{}.jar", index);
        plan.target_bytes = 50 << 10;
        plan.nested = 0;
        plans.push_back(plan);
    }

    struct JarResult {
        Result<size_t> classes;
        size_t nested;
    };
    const auto results = parallel::parallel_map(plans, [&](const JarPlan& plan) {
        // Local to each call, so parallel calls do not write to a shared count; the totals are
        // added up afterwards on the calling thread.
        size_t nested = 0;
        auto classes = write_jar(mods, plan, shape.jars, nested);
        return JarResult{std::move(classes), nested};
    });

    InstanceStats stats;
    for (size_t index = 0; index < results.size(); ++index) {
        // A failure does not stop the other jars; the first one in plan order is returned here,
        // and jars already written stay on disk.
        if (results[index].classes.is_error())
            return results[index].classes.error();
        // Disabled jars count too, so 300 requested jars are reported as 302.
        stats.jars += 1;
        stats.class_entries += results[index].classes.value();
        stats.nested_jars += results[index].nested;
        std::error_code ignored;
        stats.bytes += fs::file_size(mods / plans[index].file_name, ignored);
    }
    return stats;
}

} // namespace kiv::tools
