// Process globals over domains holding what no installer puts there: packs whose members cover
// the pack itself or share their bytes (the globals scan "app" and "user" while they are made),
// and a resource of more than 2 GiB asked for its hash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include <filesystem>
#include <string>

#include "GlobalsTestSupport.h"
#include "resources/HostilePacks.h"

using globalstest::cGlobalsFolders;

namespace {

std::string text(const hostilepacks::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Either domain the globals scan while they are made; each hostile pack beside a good file in a
// plain folder, which the scan reaches even when the pack took all it may spend.
TEST(HostileResources, GlobalsAreMadeWithHostilePacksInTheScannedDomains) {
    const struct {
        const char* what;
        hostilepacks::Bytes pack;
    } packs[] = {
        {"8 folders covering their pack (489 bytes)", hostilepacks::selfCoveringPack(8)},
        {"9 levels of 6 folders sharing one range", hostilepacks::sharedRangePack(6, 9)},
    };
    for (const auto& p : packs) {
        for (const char* domain : {"app", "user"}) {
            SCOPED_TRACE(std::string(p.what) + " in " + domain);
            cGlobalsFolders folders;
            folders.write(std::string(domain) + "/Hostile.tarnbox", text(p.pack));
            folders.write(std::string(domain) + "/Kits/good.txt", "good");
            std::unique_ptr<cPelmorGlobals> globals = folders.makeGlobals();
            ASSERT_NE(globals, nullptr);
            std::string out;
            EXPECT_EQ(globals->getTextResource(domain, "good.txt", true, out), "good");
        }
    }
}

// A sparse file of 2 GiB and a few bytes whose last bytes are not zero: the hash covers all of
// it, as a hash of the file read by the framework's own file stream does.
TEST(HostileResources, HashOfAResourceOf2GiBOrMoreCoversTheWholeFile) {
    cGlobalsFolders folders;
    const std::string path = folders.folder("app") + "big.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const off_t size = (off_t(2) << 30) + 5;
    ASSERT_EQ(::pwrite(fd, "tail!", 5, size - 5), 5);
    ::close(fd);
    ASSERT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(size));

    juce::FileInputStream file{juce::File(juce::String::fromUTF8(path.c_str()))};
    ASSERT_TRUE(file.openedOk());
    juce::BufferedInputStream buffered(file, 1 << 20);
    const std::string reference = juce::MD5(buffered).toHexString().toStdString();
    // Nothing hashed at all would give this.
    ASSERT_NE(reference, "d41d8cd98f00b204e9800998ecf8427e");

    std::unique_ptr<cPelmorGlobals> globals = folders.makeGlobals();
    EXPECT_EQ(globals->getResourceHash("app", "big.bin", false), reference);
}

}  // namespace
