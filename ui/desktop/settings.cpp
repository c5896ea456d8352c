#include "ui/desktop/settings.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/text.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/platform/case_check.h"
#include "core/platform/environment.h"
#include "core/platform/files.h"
#include "core/platform/files_at.h"
#include "core/platform/folder_opener.h"
#include "core/platform/leftovers.h"
#include "core/platform/owned_fd.h"
#include "core/platform/pending_file.h"
#include "core/platform/work_folder.h"
#include "core/platform/write_steps.h"
#include "ui/desktop/app_state.h"

namespace kiv::desktop {

namespace fs = std::filesystem;

namespace {

// Windows binds such secrets to the user's account through its data-protection service. No
// such service can be counted on here (a secret-service daemon is missing on many desktops and
// on every headless machine), so the secret is sealed with AES-256-GCM under a random key kept
// in a file only the user can read. A settings file copied to another account, or a key file
// replaced since, opens to nothing instead of to a wrong key.
constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
// Binds the sealed text to its one use, so it cannot be moved into another sealed field.
constexpr std::string_view associated_data = "kiv settings.json curseforge_api_key";

using Key = std::array<unsigned char, key_size>;

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const std::vector<unsigned char>& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t index = 0; index < bytes.size(); index += 3) {
        const std::size_t left = bytes.size() - index;
        const std::uint32_t group = (std::uint32_t{bytes[index]} << 16) |
                                    (left > 1 ? std::uint32_t{bytes[index + 1]} << 8 : 0) |
                                    (left > 2 ? std::uint32_t{bytes[index + 2]} : 0);
        text += base64_alphabet[(group >> 18) & 63];
        text += base64_alphabet[(group >> 12) & 63];
        text += left > 1 ? base64_alphabet[(group >> 6) & 63] : '=';
        text += left > 2 ? base64_alphabet[group & 63] : '=';
    }
    return text;
}

// Strict: padded groups of four, alphabet characters only, padding only at the end.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t index = 0; index < text.size(); index += 4) {
        const bool last = index + 4 == text.size();
        std::uint32_t group = 0;
        int padding = 0;
        for (std::size_t offset = 0; offset < 4; ++offset) {
            const char symbol = text[index + offset];
            std::uint32_t value = 0;
            if (symbol == '=') {
                if (!last || offset < 2)
                    return std::nullopt;
                ++padding;
            } else {
                if (padding > 0)
                    return std::nullopt;
                const auto position = base64_alphabet.find(symbol);
                if (position == std::string_view::npos)
                    return std::nullopt;
                value = static_cast<std::uint32_t>(position);
            }
            group = (group << 6) | value;
        }
        bytes.push_back(static_cast<unsigned char>(group >> 16));
        if (padding < 2)
            bytes.push_back(static_cast<unsigned char>(group >> 8));
        if (padding < 1)
            bytes.push_back(static_cast<unsigned char>(group));
    }
    return bytes;
}

// The key file is used only when it is a regular file of the right size that belongs to this
// user and that nobody else may read or change; anything else could be a key another account
// knows. Where the file system keeps no modes (exFAT, vfat, many FUSE and SMB mounts), every file
// shows the mount's mode and no file can be closed to others: there the user's own key file is
// used as it is, since its mode says nothing about who may read it and a new key would show the
// same mode.
std::optional<Key> read_key_file(const fs::path& path) {
    const Result<platform::OwnedFd> folder = platform::open_directory(path.parent_path());
    if (!folder)
        return std::nullopt;
    const Result<platform::OwnedFd> file = platform::open_regular_file_at(folder->get(), path.filename());
    if (!file)
        return std::nullopt;
    struct stat status {};
    if (::fstat(file->get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        status.st_size != static_cast<off_t>(key_size))
        return std::nullopt;
    if ((status.st_mode & 077) != 0 && platform::keeps_modes(file->get()))
        return std::nullopt;
    Key key{};
    std::size_t filled = 0;
    while (filled < key.size()) {
        const auto count = ::read(file->get(), key.data() + filled, key.size() - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return std::nullopt;
        filled += static_cast<std::size_t>(count);
    }
    return key;
}

// The settings' errors are the system's error text alone.
CoreError system_error(const CoreError& error) { return CoreError::other(error.text()); }

// A failure to write one file of the folder, naming it: "Could not write <file>: <system text>".
CoreError write_error(const fs::path& file, const CoreError& error) {
    return system_error(platform::file_error("Could not write", file, error));
}

// A new file `name` in the folder holding `size` bytes, only this user may read and write it from
// its creation on, so its content is never readable by others, not even for a moment. Not yet under
// its name (see PendingFile); dropped, it leaves nothing behind.
Result<platform::PendingFile> write_private_file(int folder, std::string_view name, const void* data,
                                                 std::size_t size,
                                                 const platform::WriteStepHook& before_step) {
    platform::PendingFile file =
        TRY(platform::PendingFile::create(folder, std::string(name), 0600, before_step));
    TRY(file.write(std::string_view(static_cast<const char*>(data), size)));
    return file;
}

// The folder's key, made on first use. A fresh key is written aside and then put in place: given
// the name only when no key file exists, so that of two programs saving at once one key wins and
// both use it; renamed over an unusable key file.
Result<Key> ensure_key(const fs::path& app_data_dir, const platform::WriteStepHook& before_step) {
    const fs::path key_path = app_data_dir / settings_key_file_name;
    if (auto key = read_key_file(key_path))
        return *key;

    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        return CoreError::other("The random number source failed; the settings key was not made.");
    Result<platform::OwnedFd> folder = platform::open_directory(app_data_dir);
    if (folder.is_error())
        return system_error(folder.error());
    const auto place = [&](platform::Replace replace) -> Result<void> {
        Result<platform::PendingFile> file =
            write_private_file(folder->get(), settings_key_file_name, key.data(), key.size(), before_step);
        if (file.is_error())
            return file.release_error();
        return file->commit(replace);
    };

    struct stat existing {};
    if (::lstat(key_path.c_str(), &existing) != 0 && errno == ENOENT) {
        Result<void> placed = place(platform::Replace::No);
        if (placed)
            return key;
        if (placed.error().os_code() != EEXIST)
            return write_error(key_path, placed.error());
        // Another program made the key first: use its key if it is sound.
        if (auto theirs = read_key_file(key_path))
            return *theirs;
    }
    if (auto placed = place(platform::Replace::Yes); placed.is_error())
        return write_error(key_path, placed.error());
    return key;
}

// Replaces settings.json with a file that only this user may read and write.
Result<void> write_settings_file(const fs::path& app_data_dir, std::string_view content,
                                 const platform::WriteStepHook& before_step) {
    // The opener's errors name the folder already.
    Result<platform::OwnedFd> folder = platform::open_directory(app_data_dir);
    if (folder.is_error())
        return system_error(folder.error());
    Result<void> written = [&]() -> Result<void> {
        // What a killed save left where the file system has no unnamed files (a marked temporary of
        // this account that no living writer holds) goes first, as with every other writer.
        platform::remove_abandoned_temporaries(folder->get(), before_step);
        platform::PendingFile file = TRY(write_private_file(folder->get(), settings_file_name, content.data(),
                                                            content.size(), before_step));
        return file.commit();
    }();
    if (written.is_error())
        return write_error(app_data_dir / settings_file_name, written.error());
    return {};
}

} // namespace

Result<std::string> seal_secret(const fs::path& app_data_dir, std::string_view secret,
                                const platform::WriteStepHook& before_step) {
    const Key key = TRY(ensure_key(app_data_dir, before_step));
    std::vector<unsigned char> sealed(nonce_size + secret.size() + tag_size);
    if (RAND_bytes(sealed.data(), static_cast<int>(nonce_size)) != 1)
        return CoreError::other("The random number source failed; the settings were not saved.");

    const CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    const auto* plain = reinterpret_cast<const unsigned char*>(secret.data());
    const auto* aad = reinterpret_cast<const unsigned char*>(associated_data.data());
    const bool sealed_ok =
        context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) ==
            1 &&
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), sealed.data()) == 1 &&
        EVP_EncryptUpdate(context.get(), nullptr, &length, aad, static_cast<int>(associated_data.size())) ==
            1 &&
        EVP_EncryptUpdate(context.get(), sealed.data() + nonce_size, &length, plain,
                          static_cast<int>(secret.size())) == 1 &&
        EVP_EncryptFinal_ex(context.get(), sealed.data() + nonce_size + length, &length) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                            sealed.data() + nonce_size + secret.size()) == 1;
    if (!sealed_ok)
        return CoreError::other("The settings key could not be sealed; the settings were not saved.");
    return std::string(sealed_key_marker) + base64_encode(sealed);
}

std::optional<std::string> open_sealed_secret(const fs::path& app_data_dir, std::string_view sealed_text) {
    if (!sealed_text.starts_with(sealed_key_marker))
        return std::nullopt;
    const auto sealed = base64_decode(sealed_text.substr(sealed_key_marker.size()));
    if (!sealed || sealed->size() < nonce_size + tag_size)
        return std::nullopt;
    const auto key = read_key_file(app_data_dir / settings_key_file_name);
    if (!key)
        return std::nullopt;

    const std::size_t cipher_size = sealed->size() - nonce_size - tag_size;
    std::vector<unsigned char> plain(cipher_size + 1); // never empty, so data() is usable
    std::array<unsigned char, tag_size> tag{};
    std::copy_n(sealed->data() + nonce_size + cipher_size, tag_size, tag.data());
    const CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    int final_length = 0;
    const auto* aad = reinterpret_cast<const unsigned char*>(associated_data.data());
    const bool opened =
        context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) ==
            1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key->data(), sealed->data()) == 1 &&
        EVP_DecryptUpdate(context.get(), nullptr, &length, aad, static_cast<int>(associated_data.size())) ==
            1 &&
        EVP_DecryptUpdate(context.get(), plain.data(), &length, sealed->data() + nonce_size,
                          static_cast<int>(cipher_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) ==
            1 &&
        EVP_DecryptFinal_ex(context.get(), plain.data() + length, &final_length) == 1;
    if (!opened)
        return std::nullopt;
    std::string secret(reinterpret_cast<const char*>(plain.data()), cipher_size);
    OPENSSL_cleanse(plain.data(), plain.size());
    return secret;
}

model::AppSettings load_app_settings(const fs::path& app_data_dir) {
    const fs::path path = app_data_dir / settings_file_name;
    if (!platform::is_file(path))
        return {};
    // Older versions created settings.json readable by everyone, and a file written by them may
    // still hold a plain key: it is made private when it is read.
    take_others_access(path, EntryKind::RegularFile);
    const auto text = platform::read_text_file(path);
    if (text.is_error())
        return {};
    auto settings = json::parse_json<model::AppSettings>(*text);
    if (settings.is_error())
        return {};
    auto& key = settings->curseforge_api_key;
    if (key && key->starts_with(sealed_key_marker))
        key = open_sealed_secret(app_data_dir, *key);
    return settings.release_value();
}

Result<void> save_app_settings(const fs::path& app_data_dir, const model::AppSettings& settings,
                               const platform::WriteStepHook& before_step) {
    if (auto created = platform::create_private_directories(app_data_dir); created.is_error())
        return system_error(platform::file_error("Could not create", app_data_dir, created.error()));
    model::AppSettings stored;
    if (settings.curseforge_api_key)
        stored.curseforge_api_key = TRY(seal_secret(app_data_dir, *settings.curseforge_api_key, before_step));
    return write_settings_file(app_data_dir, json::to_pretty_json(stored), before_step);
}

std::optional<std::string> resolve_curseforge_api_key(const fs::path& app_data_dir) {
    auto saved = load_app_settings(app_data_dir).curseforge_api_key;
    if (saved && !trim_white_space(*saved).empty())
        return saved;
    auto variable = platform::env_var(curseforge_key_variable);
    if (variable && is_valid_utf8(*variable) && !trim_white_space(*variable).empty())
        return variable;
    return std::nullopt;
}

} // namespace kiv::desktop
