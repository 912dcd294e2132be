// The resource scan over a kit folder given by its path: entries by extension, in folder then
// name order, each with its catalog entry.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "ScanForResources.h"
#include "SampleTestUtils.h"

using namespace sampletest;

TEST(KitFolderScan, ReportsEntriesOfTheTreeByExtensionInFolderThenNameOrder) {
    TempFolder kit;
    mkdir(kit.file("b").c_str(), 0755);
    mkdir(kit.file("b/c").c_str(), 0755);
    for (const char* name : {"b/c/x.KPINFO", "a.kpinfo", "z.txt", "b/y.stackv3"})
        kit.write(name, {});
    struct Recorder : iScanForResourcesAction {
        std::vector<std::string> seen;
        void onResourceFound(const std::string& folder, const std::string& name, const sResourceEntryRef& entry) override {
            seen.push_back(folder + name);
            EXPECT_TRUE(entry.hasCatalog());
            // A folder entry has no name of its own; its catalog entry is the folder.
            const std::string expected =
                name.empty() ? folder.substr(folder.rfind('/', folder.size() - 2) + 1, std::string::npos) : name;
            EXPECT_EQ(wideToUtf8(entry.getName()) + (name.empty() ? "/" : ""), expected);
        }
    } kpinfo, all;
    auto scanner = createScanForResources();
    scanner->addAction(&kpinfo, "kpinfo");
    scanner->addAction(&all, "");
    scanner->scanFolder(kit.path(), false, true, true);
    EXPECT_EQ(kpinfo.seen, (std::vector<std::string>{"a.kpinfo", "b/c/x.KPINFO"}));
    EXPECT_EQ(all.seen, (std::vector<std::string>{"a.kpinfo", "z.txt", "b/", "b/y.stackv3", "b/c/", "b/c/x.KPINFO"}));
    // A missing folder has nothing in it.
    all.seen.clear();
    scanner->scanFolder(kit.path() + "/missing", false, true, true);
    EXPECT_TRUE(all.seen.empty());
}
