#include "core/sync/internal/jar_read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sync/curseforge.h"
#include "core/sync/internal/digest.h"
#include "core/sync/test_pack.h"
#include "core/test_support/test_support.h"

namespace kiv::sync::internal {
namespace {

using test_support::ScratchFolder;

// A jar a baseline holds under its name is read once whatever it turns out to be: unchanged, it
// gets its SHA-256 alone; changed, the lookup values are made from the bytes held, equal to those a
// read for them gives.
TEST(JarRead, AJarTheBaselineNamesGetsItsLookupValuesOnlyWhenChanged) {
    ScratchFolder folder("jar-read-unless");
    const std::string bytes = std::string(300 * 1024, 'x') + " \t\r\n" + std::string(70 * 1024, 'y');
    const auto jar = folder / "a.jar";
    test_pack::write_file(jar, bytes);
    const std::string sha256 = digest_hex(bytes, DigestAlgorithm::Sha256);
    const std::string sha512 = digest_hex(bytes, DigestAlgorithm::Sha512);
    const uint32_t fingerprint = curseforge_fingerprint_of(bytes);
    const std::string other = digest_hex("other", DigestAlgorithm::Sha256);

    struct Case {
        std::string_view name;
        const std::string* unless_sha256;
        bool looked_up;
    };
    const Case cases[] = {
        {"no baseline jar of its name", nullptr, true},
        {"unchanged since the baseline", &sha256, false},
        {"changed since the baseline", &other, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldBytes held;
        const auto read = read_jar(jar, WantSha256::Yes, WantLookupValues::Yes, &held, c.unless_sha256);
        ASSERT_TRUE(read.has_value()) << read.error().display();
        EXPECT_EQ(read->sha256, sha256);
        if (c.looked_up) {
            EXPECT_EQ(read->sha512, sha512);
            EXPECT_EQ(read->fingerprint, fingerprint);
        } else {
            EXPECT_FALSE(read->sha512.has_value());
            EXPECT_FALSE(read->fingerprint.has_value());
        }
    }
}

// Buffers given back serve the next jars they fit; there are never more of them than were held
// at once, and together they stay within the bound while more than one is held.
TEST(HeldBytesTest, BuffersAreReusedAndStayWithinTheBound) {
    constexpr uint64_t mib = uint64_t(1) << 20;
    HeldBytes held(16 * mib);
    HeldBuffer first = held.take(3 * mib).release_value();
    const char* first_bytes = first.data();
    EXPECT_GE(first.capacity(), 3 * mib);
    held.give_back(std::move(first));
    HeldBuffer smaller = held.take(2 * mib).release_value();
    EXPECT_EQ(smaller.data(), first_bytes) << "a kept buffer that fits is used again";
    held.give_back(std::move(smaller));

    // A larger jar than any kept buffer: the kept one goes, so one buffer remains.
    HeldBuffer larger = held.take(9 * mib).release_value();
    EXPECT_GE(larger.capacity(), 9 * mib);
    HeldBuffer beside = held.take(2 * mib).release_value();
    EXPECT_LE(larger.capacity() + beside.capacity(), 16 * mib);
    larger.data()[larger.capacity() - 1] = 'x'; // every byte is the buffer's own
    held.give_back(std::move(larger));
    held.give_back(std::move(beside));

    // A jar above the bound is held alone.
    HeldBuffer alone = held.take(40 * mib).release_value();
    EXPECT_GE(alone.capacity(), 40 * mib);
    held.give_back(std::move(alone));
}

} // namespace
} // namespace kiv::sync::internal
