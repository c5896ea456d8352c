/*
 * Obtains the Fabric server launcher and stores it, in two steps the caller runs separately. The
 * fetch sends two requests in a fixed order, because the launcher's address needs the installer
 * version chosen from the list, and returns the bytes without touching the disk. The write hands
 * those bytes to a staged folder, so they take their place only when the caller commits it.
 * Nothing is kept between calls: address and timeouts travel in a FabricService, and an error's
 * text names the step that failed.
 */
#include "core/server/fabric.h"

#include <fmt/format.h>

#include "core/base/text.h"
#include "core/http/http_client.h"
#include "core/model/lookup_replies.h"
#include "core/platform/environment.h"

namespace kiv::server {

namespace {

// The slash is added here, so the endpoint is expected without one at its end.
std::string versions_base(const FabricService& service) { return service.endpoint + "/v2/versions"; }

http::Request get_request(std::string url) {
    http::Request request;
    request.url = std::move(url);
    return request;
}

// The timeout belongs to the client, so the list and the launcher, which have different limits,
// each need a client of their own.
Result<http::Client> make_client(std::chrono::milliseconds timeout) {
    // No User-Agent: the service is asked exactly as a plain client would.
    Result<http::Client> client = http::Client::create(http::ClientOptions{timeout, std::nullopt});
    if (client.is_error())
        return CoreError::other("HTTP client error: " + client.error().text());
    return client;
}

// ASCII ranges are spelled out so that the answer depends on no locale and bytes from 0x80 up,
// negative where char is signed, are simply refused.
bool is_unreserved(char character) {
    return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
           (character >= '0' && character <= '9') || character == '-' || character == '.' ||
           character == '_' || character == '~' || character == '+';
}

} // namespace

FabricService fabric_service_from_environment() {
    FabricService service;
    const std::string variable(fabric_meta_url_variable);
    if (auto value = platform::env_var(variable.c_str()); value && !value->empty() && is_valid_utf8(*value))
        service.endpoint = std::move(*value);
    return service;
}

std::string url_path_segment(std::string_view text) {
    // Dots are unreserved, so ".." would otherwise pass unchanged and be read as a step up the
    // path. A text such as "..a" is not only dots and keeps them.
    const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
    std::string segment;
    segment.reserve(text.size());
    // Works byte by byte, so a two-byte UTF-8 character becomes two escapes. The cast to unsigned
    // char keeps a negative char from being formatted as a negative number.
    for (const char character : text) {
        if (is_unreserved(character) && !only_dots)
            segment += character;
        else
            segment += fmt::format("%{:02X}", static_cast<unsigned char>(character));
    }
    return segment;
}

std::string fabric_launcher_url(const FabricService& service, std::string_view minecraft_version,
                                std::string_view loader_version, std::string_view installer_version) {
    return fmt::format("{}/loader/{}/{}/{}/server/jar", versions_base(service),
                       url_path_segment(minecraft_version), url_path_segment(loader_version),
                       url_path_segment(installer_version));
}

Result<std::string> fetch_fabric_server_jar(std::string_view minecraft_version,
                                            std::string_view loader_version, const FabricService& service) {
    // Tested before a client exists, so an instance with an undetected version causes no network
    // traffic.
    if (minecraft_version == "unknown" || loader_version == "unknown")
        return CoreError::other("Cannot install Fabric server without known Minecraft and loader versions.");

    http::Client list_client = TRY(make_client(service.installer_list_timeout));
    Result<http::Response> list_reply = list_client.send(get_request(versions_base(service) + "/installer"));
    if (list_reply.is_error())
        return CoreError::other("Failed to fetch Fabric installer versions: " + list_reply.error().text());
    // The status is not looked at: an error page simply fails to read as an installer list.
    if (list_reply->body_error)
        return CoreError::other("Invalid Fabric installer metadata: " + *list_reply->body_error);
    Result<std::vector<model::InstallerEntry>> entries =
        http::decode_json_body<std::vector<model::InstallerEntry>>(list_reply->body,
                                                                   model::parse_installer_entries);
    if (entries.is_error())
        return CoreError::other("Invalid Fabric installer metadata: " + entries.error().text());
    // Empty only for a list without entries; a list with no stable installer still yields its
    // first one.
    const std::optional<model::InstallerEntry> installer = model::choose_installer(*entries);
    if (!installer)
        return CoreError::other("No Fabric installer versions available.");

    const std::string url =
        fabric_launcher_url(service, minecraft_version, loader_version, installer->version);
    http::Client jar_client = TRY(make_client(service.launcher_timeout));
    Result<http::Response> jar_reply = jar_client.send(get_request(url));
    if (jar_reply.is_error())
        return CoreError::other("Failed to download Fabric server: " + jar_reply.error().text());
    // The status is judged before the body error, so a refused download is reported with its
    // status even when its body could not be read; the message then ends with an empty text.
    if (!jar_reply->is_success()) {
        const std::string body = jar_reply->body_error ? std::string() : jar_reply->body_text();
        return CoreError::other("Fabric server download failed (" + http::status_text(jar_reply->status) +
                                "): " + body);
    }
    if (jar_reply->body_error)
        return CoreError::other("Failed to read Fabric server jar: " + *jar_reply->body_error);
    if (jar_reply->body.size() < minimum_launcher_size)
        return CoreError::other("Fabric server download returned an unexpectedly small file.");
    // The body is a member of the reply, not a local variable, so without the move the whole jar
    // would be copied.
    return std::move(jar_reply->body);
}

Result<void> write_fabric_server_jar(platform::StagedFolder& server, std::string_view launcher) {
    return server.write_file(std::string(fabric_launcher_file_name), launcher);
}

} // namespace kiv::server
