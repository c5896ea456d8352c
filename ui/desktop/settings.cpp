#include "ui/desktop/settings.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/text.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/platform/environment.h"
#include "core/platform/files.h"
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

class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor) : m_descriptor(descriptor) {}
    ~FileDescriptor() {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_descriptor; }
    bool valid() const { return m_descriptor >= 0; }
    // Closes now, so that a failed close is seen.
    int close() {
        const int status = ::close(m_descriptor);
        m_descriptor = -1;
        return status;
    }

private:
    int m_descriptor;
};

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
// knows.
std::optional<Key> read_key_file(const fs::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid())
        return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & 077) != 0 || status.st_size != static_cast<off_t>(key_size))
        return std::nullopt;
    Key key{};
    std::size_t filled = 0;
    while (filled < key.size()) {
        const auto count = ::read(file.get(), key.data() + filled, key.size() - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return std::nullopt;
        filled += static_cast<std::size_t>(count);
    }
    return key;
}

Result<void> write_all(int descriptor, const unsigned char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const auto count = ::write(descriptor, data + written, size - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return CoreError::other(os_error_text(errno));
        written += static_cast<std::size_t>(count);
    }
    return {};
}

std::atomic<unsigned> next_temporary_number{0};

// Writes `size` bytes to a new file in `folder` that only this user may read and write, synced
// to disk, and returns its path. It is made private from its creation on, so its content is never
// readable by others, not even for a moment. On failure nothing is left behind.
Result<fs::path> write_private_temporary(const fs::path& folder, std::string_view stem, const void* data,
                                         std::size_t size) {
    const fs::path temporary = folder / ("." + std::string(stem) + "." + std::to_string(::getpid()) + "." +
                                         std::to_string(next_temporary_number.fetch_add(1)) + ".tmp");
    FileDescriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid())
        return CoreError::other(os_error_text(errno));
    if (auto written = write_all(file.get(), static_cast<const unsigned char*>(data), size);
        written.is_error()) {
        ::unlink(temporary.c_str());
        return written.release_error();
    }
    if (::fsync(file.get()) != 0 || file.close() != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return CoreError::other(os_error_text(code));
    }
    return temporary;
}

// The folder's key, made on first use. A fresh key is written to a private temporary file and
// then put in place: linked when no key file exists, so that of two programs saving at once
// one key wins and both use it; renamed over an unusable key file.
Result<Key> ensure_key(const fs::path& app_data_dir) {
    const fs::path key_path = app_data_dir / settings_key_file_name;
    if (auto key = read_key_file(key_path))
        return *key;

    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        return CoreError::other("The random number source failed; the settings key was not made.");
    const fs::path temporary =
        TRY(write_private_temporary(app_data_dir, settings_key_file_name, key.data(), key.size()));
    auto remove_temporary = [&] { ::unlink(temporary.c_str()); };

    struct stat existing {};
    if (::lstat(key_path.c_str(), &existing) != 0 && errno == ENOENT) {
        if (::link(temporary.c_str(), key_path.c_str()) == 0) {
            remove_temporary();
            return key;
        }
        const int code = errno;
        if (code != EEXIST) {
            remove_temporary();
            return CoreError::other(os_error_text(code));
        }
        // Another program made the key first: use its key if it is sound.
        if (auto theirs = read_key_file(key_path)) {
            remove_temporary();
            return *theirs;
        }
    }
    if (::rename(temporary.c_str(), key_path.c_str()) != 0) {
        const int code = errno;
        remove_temporary();
        return CoreError::other(os_error_text(code));
    }
    return key;
}

// Replaces settings.json with a file that only this user may read and write.
Result<void> write_settings_file(const fs::path& app_data_dir, std::string_view content) {
    const fs::path temporary =
        TRY(write_private_temporary(app_data_dir, settings_file_name, content.data(), content.size()));
    if (::rename(temporary.c_str(), (app_data_dir / settings_file_name).c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return CoreError::other(os_error_text(code));
    }
    return {};
}

} // namespace

Result<std::string> seal_secret(const fs::path& app_data_dir, std::string_view secret) {
    const Key key = TRY(ensure_key(app_data_dir));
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

Result<void> save_app_settings(const fs::path& app_data_dir, const model::AppSettings& settings) {
    if (auto created = platform::create_directories(app_data_dir); created.is_error())
        return CoreError::other(created.error().text());
    model::AppSettings stored;
    if (settings.curseforge_api_key)
        stored.curseforge_api_key = TRY(seal_secret(app_data_dir, *settings.curseforge_api_key));
    return write_settings_file(app_data_dir, json::to_pretty_json(stored));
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
