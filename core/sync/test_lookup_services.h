#pragma once

// For tests only: fake Modrinth and CurseForge lookup services on 127.0.0.1, answering in the
// shapes the real services use (Modrinth's version objects with their files, CurseForge's exact
// matches with the file's fingerprint), recording every request, and stopped by the destructor.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/http/test_server.h"
#include "core/json/writer.h"
#include "core/sync/delivery.h"
#include "core/test_support/test_support.h"

namespace kiv::sync::test_lookups {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string body;
    std::string content_type;
    std::string user_agent;
    std::optional<std::string> api_key; // the x-api-key header, when sent
};

struct ModrinthFile {
    std::string url;
    std::optional<std::string> sha256; // listed among the file's hashes when present
};

class FakeLookups {
public:
    FakeLookups() {
        m_modrinth.server().Post("/v2/version_files",
                                 [this](const httplib::Request& request, httplib::Response& reply) {
                                     std::lock_guard lock(m_mutex);
                                     m_modrinth_requests.push_back(record(request));
                                     if (on_modrinth_request)
                                         on_modrinth_request();
                                     if (modrinth_status != 200 || modrinth_body) {
                                         reply.status = modrinth_status;
                                         reply.set_content(modrinth_body.value_or(""), "application/json");
                                         return;
                                     }
                                     reply.set_content(modrinth_reply(request.body), "application/json");
                                 });
        m_curseforge.server().Post(
            "/v1/fingerprints/432", [this](const httplib::Request& request, httplib::Response& reply) {
                std::lock_guard lock(m_mutex);
                m_curseforge_requests.push_back(record(request));
                reply.status = curseforge_status;
                reply.set_content(curseforge_body.value_or(curseforge_reply()), "application/json");
            });
        m_modrinth.start();
        m_curseforge.start();
    }

    LookupServices services() const { return {m_modrinth.url("/v2"), m_curseforge.url("/v1")}; }

    std::vector<RecordedRequest> modrinth_requests() {
        std::lock_guard lock(m_mutex);
        return m_modrinth_requests;
    }
    std::vector<RecordedRequest> curseforge_requests() {
        std::lock_guard lock(m_mutex);
        return m_curseforge_requests;
    }

    // What the services know; set before the code under test runs.
    std::map<std::string, ModrinthFile> modrinth_files; // by SHA-512
    int modrinth_status = 200;
    std::optional<std::string> modrinth_body; // replaces the generated reply
    // Runs inside the request, between the digests and the decision of the code under test.
    std::function<void()> on_modrinth_request;
    std::map<uint32_t, std::string> curseforge_links; // by fingerprint
    int curseforge_status = 200;
    std::optional<std::string> curseforge_body;

private:
    static RecordedRequest record(const httplib::Request& request) {
        RecordedRequest recorded{request.method,
                                 request.path,
                                 request.body,
                                 request.get_header_value("Content-Type"),
                                 request.get_header_value("User-Agent"),
                                 std::nullopt};
        if (request.has_header("x-api-key"))
            recorded.api_key = request.get_header_value("x-api-key");
        return recorded;
    }

    // Every known hash of the request, answered with a version object holding the file.
    std::string modrinth_reply(const std::string& request_body) const {
        json::Writer writer(json::Layout::Compact);
        writer.begin_object();
        for (const auto& [sha512, file] : modrinth_files) {
            if (request_body.find('"' + sha512 + '"') == std::string::npos)
                continue;
            writer.key(sha512);
            writer.begin_object();
            writer.member("id", std::string_view("version-id"));
            writer.key("files");
            writer.begin_array();
            writer.begin_object();
            writer.key("hashes");
            writer.begin_object();
            writer.member("sha1", std::string_view("0000000000000000000000000000000000000000"));
            writer.member("sha512", sha512);
            if (file.sha256)
                writer.member("sha256", *file.sha256);
            writer.end_object();
            writer.member("url", file.url);
            writer.member("filename", std::string_view("served.jar"));
            writer.member("primary", true);
            writer.end_object();
            writer.end_array();
            writer.end_object();
        }
        writer.end_object();
        return writer.take();
    }

    // All known fingerprints as exact matches; the match's id is the project, as the service has it.
    std::string curseforge_reply() const {
        json::Writer writer(json::Layout::Compact);
        writer.begin_object();
        writer.key("data");
        writer.begin_object();
        writer.member("isCacheBuilt", true);
        writer.key("exactMatches");
        writer.begin_array();
        uint64_t project = 1000;
        for (const auto& [fingerprint, link] : curseforge_links) {
            writer.begin_object();
            writer.member("id", project++);
            writer.key("file");
            writer.begin_object();
            writer.member("id", project * 10);
            writer.member("fileFingerprint", uint64_t{fingerprint});
            writer.member("downloadUrl", link);
            writer.end_object();
            writer.end_object();
        }
        writer.end_array();
        writer.end_object();
        writer.end_object();
        return writer.take();
    }

    http::testing::LoopbackServer m_modrinth;
    http::testing::LoopbackServer m_curseforge;
    std::mutex m_mutex;
    std::vector<RecordedRequest> m_modrinth_requests;
    std::vector<RecordedRequest> m_curseforge_requests;
};

// Sets or clears KIV_CURSEFORGE_API_KEY for the lifetime of the object, restoring it after.
class CurseForgeKeyEnvironment : public test_support::ScopedEnv {
public:
    explicit CurseForgeKeyEnvironment(const std::optional<std::string>& value)
        : ScopedEnv("KIV_CURSEFORGE_API_KEY", value) {}
};

} // namespace kiv::sync::test_lookups
