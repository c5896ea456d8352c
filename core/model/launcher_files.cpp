/*
 * Reads instance and mod description records from JSON. The instance takes one pass over the text.
 * The Fabric record takes two: read_record fills the plain members and returns its errors, then
 * read_fabric_mod_extras goes over the same object for quilt_loader and provides, where a wrong
 * shape just leaves the member absent. parse_fabric_mod_extras runs the second pass alone.
 */
#include "core/model/launcher_files.h"

namespace kiv::model {

Result<void> read_json(json::Reader& reader, BaseModLoader& record) {
    return reader.read_record("BaseModLoader", {
                                                   json::optional("name", record.name),
                                                   json::optional("forgeVersion", record.forge_version),
                                               });
}

Result<void> read_json(json::Reader& reader, MinecraftInstance& record) {
    return reader.read_record("MinecraftInstance",
                              {
                                  json::optional("modFolderPath", record.mod_folder_path),
                                  json::optional("baseModLoader", record.base_mod_loader),
                                  json::optional("gameVersion", record.game_version),
                                  json::optional("name", record.name),
                              });
}

// An array is refused here instead of being read by position, so a quilt_loader given as an array
// stays absent.
Result<void> read_json(json::Reader& reader, QuiltLoader& record) {
    return reader.read_record("QuiltLoader",
                              {json::optional("id", record.id), json::optional("version", record.version)},
                              json::RecordForms::ObjectOnly);
}

namespace {

// `quilt_loader` and `provides` of an object that is well-formed JSON. Each member value is
// skipped like an unknown member; a value of the right shape, read on a second reader, is kept
// when it is the first such value of its key.
Result<void> read_fabric_mod_extras(json::Reader& reader, FabricModJson& record) {
    return reader.read_map([&](json::Reader& member, std::string key) -> Result<void> {
        member.peek();
        json::Reader attempt = member.fork_at(member.offset());
        if (key == "quilt_loader" && !record.quilt_loader) {
            QuiltLoader loader;
            if (read_json(attempt, loader).has_value())
                record.quilt_loader = std::move(loader);
        } else if (key == "provides" && !record.provides) {
            // Read into a local, so a list that fails halfway leaves the record untouched. With
            // provides given as 1, then ["a"], then ["b"], the first fails, the second is kept and
            // the third is not tried.
            std::vector<std::string> ids;
            if (read_json(attempt, ids).has_value())
                record.provides = std::move(ids);
        }
        // Runs whether or not the trial read succeeded: it moves this reader past the value, and
        // its failure ends the whole pass.
        return member.skip_value();
    });
}

} // namespace

Result<void> read_json(json::Reader& reader, FabricModJson& record) {
    // The form and the start are noted before read_record moves the reader on, as the second pass
    // begins at the same value.
    const bool object_form = reader.peek() == json::Token::Object;
    json::Reader extras_reader = reader.fork_at(reader.offset());
    TRY(reader.read_record("FabricModJson", {
                                                json::optional("id", record.id),
                                                json::optional("version", record.version),
                                                json::optional("name", record.name),
                                                json::optional("environment", record.environment),
                                                json::optional("depends", record.depends),
                                                json::optional("suggests", record.suggests),
                                            }));
    // The first pass has gone through the whole value by now, so the object is well-formed, as the
    // second pass requires. The array form has no keys to look for.
    if (object_form)
        TRY(read_fabric_mod_extras(extras_reader, record));
    return {};
}

Result<MinecraftInstance> parse_minecraft_instance(std::string_view bytes) {
    return json::parse_json<MinecraftInstance>(bytes);
}

Result<FabricModJson> parse_fabric_mod_json(std::string_view bytes, json::ControlCharacters control) {
    return json::parse_json<FabricModJson>(bytes, control);
}

Result<FabricModJson> parse_fabric_mod_extras(std::string_view bytes, json::ControlCharacters control) {
    json::Reader reader(bytes, control);
    FabricModJson record;
    // A text that is not an object gives a record with nothing filled in, but must still be one
    // well-formed value. Members such as depends are skipped here, so their types are not checked.
    if (reader.peek() == json::Token::Object)
        TRY(read_fabric_mod_extras(reader, record));
    else
        TRY(reader.skip_value());
    TRY(reader.finish());
    return record;
}

} // namespace kiv::model
