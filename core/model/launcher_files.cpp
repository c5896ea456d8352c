#include "core/model/launcher_files.h"

namespace kiv::model {

Result<void> read_json(json::Reader& reader, BaseModLoader& record) {
    return reader.read_record("BaseModLoader", {
                                                   json::optional("name", record.name),
                                                   json::optional("forgeVersion", record.forge_version),
                                               });
}

Result<void> read_json(json::Reader& reader, MinecraftInstance& record) {
    return reader.read_record("MinecraftInstance", {
                                                       json::optional("modFolderPath", record.mod_folder_path),
                                                       json::optional("baseModLoader", record.base_mod_loader),
                                                       json::optional("gameVersion", record.game_version),
                                                       json::optional("name", record.name),
                                                   });
}

namespace {

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
    const json::Value* member = object.find(key);
    if (member == nullptr || !member->is_string())
        return std::nullopt;
    return *member->if_string();
}

} // namespace

Result<void> read_json(json::Reader& reader, FabricModJson& record) {
    const auto read_quilt_loader = [&](json::Reader& inner) -> Result<void> {
        const json::Value value = TRY(inner.read_value());
        if (value.is_object())
            record.quilt_loader = QuiltLoader{text_member(value, "id"), text_member(value, "version")};
        return {};
    };
    const json::Member members[] = {
        json::optional("id", record.id),
        json::optional("version", record.version),
        json::optional("name", record.name),
        json::optional("environment", record.environment),
        json::optional("depends", record.depends),
        json::optional("suggests", record.suggests),
        json::custom("quilt_loader", json::Presence::Defaulted, read_quilt_loader),
    };
    // The array form holds the six file members only.
    const size_t count = reader.peek() == json::Token::Array ? 6 : 7;
    return reader.read_record("FabricModJson", std::span<const json::Member>(members, count));
}

Result<MinecraftInstance> parse_minecraft_instance(std::string_view bytes) {
    return json::parse_json<MinecraftInstance>(bytes);
}

Result<FabricModJson> parse_fabric_mod_json(std::string_view bytes, json::ControlCharacters control) {
    return json::parse_json<FabricModJson>(bytes, control);
}

} // namespace kiv::model
