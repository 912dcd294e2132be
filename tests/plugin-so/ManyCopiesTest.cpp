// Pelmor.so loaded as many times over as hosts load it: it needs no static TLS.
#include <elf.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "LibraryCopies.h"

namespace manycopies {

TEST(ManyCopies, ThePluginLibraryNeedsNoStaticTls)
{
    if (!std::filesystem::exists(PELMOR_PLUGIN_SO))
        GTEST_SKIP() << "no " << PELMOR_PLUGIN_SO;
    const long long flags = librarycopies::dynamicFlags(PELMOR_PLUGIN_SO);
    ASSERT_GE(flags, 0) << "unreadable: " << PELMOR_PLUGIN_SO;
    EXPECT_EQ(flags & DF_STATIC_TLS, 0);
}

TEST(ManyCopies, FortyRenamedCopiesOfThePluginLoadInOneHost)
{
    if (!std::filesystem::exists(PELMOR_PLUGIN_SO))
        GTEST_SKIP() << "no " << PELMOR_PLUGIN_SO;
    EXPECT_EQ(librarycopies::loadCopies(PELMOR_PLUGIN_SO, 40, "pelmor-copies-"), "");
}

}  // namespace manycopies
