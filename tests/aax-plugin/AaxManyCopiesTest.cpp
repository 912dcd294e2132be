// PelmorAAX.so loaded as many times over as hosts load it: it needs no static TLS.
#include <elf.h>

#include <gtest/gtest.h>

#include "LibraryCopies.h"

namespace aaxmanycopies {

TEST(AaxManyCopies, TheModuleNeedsNoStaticTls)
{
    const long long flags = librarycopies::dynamicFlags(PELMOR_AAX_SO);
    ASSERT_GE(flags, 0) << "unreadable: " << PELMOR_AAX_SO;
    EXPECT_EQ(flags & DF_STATIC_TLS, 0);
}

TEST(AaxManyCopies, FortyRenamedCopiesOfTheModuleLoadInOneHost)
{
    EXPECT_EQ(librarycopies::loadCopies(PELMOR_AAX_SO, 40, "pelmor-aax-copies-"), "");
}

}  // namespace aaxmanycopies
