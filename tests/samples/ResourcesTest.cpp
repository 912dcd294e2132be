/*
 * Checks the resource layer against real files in a temporary folder: a folder catalog turns names
 * into indices, an entry reference pairs a catalog with an index, and opening it gives a stream
 * that reads exact byte ranges. Two helpers convert between plain strings and the int buffers the
 * catalog works with. Opens that could block on a pipe run under a time limit, so a blocking open
 * shows as a failed expectation.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "AEStack.h"
#include "BoundedWork.h"
#include "BryFiles.h"
#include "SampleTestUtils.h"
#include "StringUtils.h"
#include "TraceLines.h"
#include "VqException.h"
#include "VqResources.h"

using namespace sampletest;

namespace {

// The limit handed to the conversion is one below the buffer size, which leaves an element for the
// end mark. The result is -1 when the catalog has no such name, so callers check it before use.
int32_t indexOf(iVqResourceCatalog& catalog, const std::string& name) {
    int buffer[kVqResourceNameBufferSize];
    wideStringToIntArray(utf8ToWideString(name.c_str()), kVqResourceNameBufferSize - 1, buffer);
    return catalog.findIndex(buffer);
}

std::string nameOf(iVqResourceCatalog& catalog, int32_t index) {
    int buffer[kVqResourceNameBufferSize];
    catalog.getName(index, buffer);
    return wideToUtf8(intArrayToWide(buffer));
}

TEST(Resources, FolderCatalogListsFindsAndLocates) {
    TempFolder folder;
    folder.write("Kick.wav", {1, 2, 3});
    folder.write(".hidden", {4});
    mkdir(folder.file("Sub").c_str(), 0755);
    folder.write("Sub/inner.txt", {5, 6});

    auto catalog = std::make_shared<cVqExternalResourceCatalog>(folder.widePath());
    // Kick.wav, .hidden and Sub make three. The file inside Sub is not counted, so a catalog
    // covers one level, and a leading dot does not hide an entry.
    ASSERT_EQ(catalog->getCount(), 3);
    // The lookup ignores case, while getName gives back the spelling on disk.
    const int32_t kick = indexOf(*catalog, "KICK.WAV");
    ASSERT_GE(kick, 0);
    EXPECT_EQ(nameOf(*catalog, kick), "Kick.wav");
    EXPECT_GE(indexOf(*catalog, ".hidden"), 0);
    EXPECT_EQ(indexOf(*catalog, "missing.wav"), -1);
    EXPECT_FALSE(catalog->isFolder(kick));
    EXPECT_GT(catalog->getModificationTime(kick), 1600000000);

    // Starting at -1 makes the zeros below prove that getLocation wrote both halves.
    int32_t high = -1, low = -1;
    int path[1024];
    catalog->getLocation(kick, high, low, 1023, path);
    EXPECT_EQ(high, 0);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(wideToUtf8(intArrayToWide(path)), folder.file("Kick.wav"));

    const int32_t sub = indexOf(*catalog, "sub");
    ASSERT_GE(sub, 0);
    EXPECT_TRUE(catalog->isFolder(sub));
    // Asking for the wrong kind of entry gives null, not an exception: no stream for a folder
    // here, no catalog for a plain file below.
    EXPECT_EQ(catalog->openStream(sub), nullptr);
    std::unique_ptr<iVqResourceCatalog> inner = catalog->openCatalog(sub);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->getCount(), 1);
    EXPECT_EQ(catalog->openCatalog(kick), nullptr);

    sResourceEntryRef entry(catalog, kick);
    EXPECT_EQ(entry.getName(), u"Kick.wav");
    std::shared_ptr<iVqResourceInputStream> stream = entry.openStream();
    EXPECT_EQ(stream->getSize(), 3);
}

TEST(Resources, StreamsReadExactlyAndRefuseToReadPastTheEnd) {
    TempFolder folder;
    folder.write("data.bin", {10, 11, 12, 13, 14});
    auto stream = openFileResourceStream(utf8ToWideString(folder.file("data.bin").c_str()));
    uint8_t b[8] = {0};
    // The position advances with each read: from 1, two bytes give 11 and 12, and the next two
    // begin at 13. The readAt below names its own start.
    stream->setPosition(1);
    stream->read(2, b);
    EXPECT_EQ(b[0], 11);
    EXPECT_EQ(b[1], 12);
    stream->read(2, b);
    EXPECT_EQ(b[0], 13);
    stream->readAt(0, 5, b);
    EXPECT_EQ(b[4], 14);
    struct Bad {
        int32_t position, count;
    };
    // The file has 5 bytes. 3 + 3 and 5 + 1 run past the end, and the next two have a negative
    // position or count. In the last, 0x7FFFFFFF + 2 does not fit in 32 bits, so a bounds check on
    // a plain 32-bit sum could wrap and let it through.
    for (Bad bad : {Bad{3, 3}, Bad{5, 1}, Bad{-1, 1}, Bad{0, -1}, Bad{0x7FFFFFFF, 2}}) {
        try {
            stream->readAt(bad.position, bad.count, b);
            ADD_FAILURE() << "read at " << bad.position << " of " << bad.count;
        } catch (const xVqEOFException& e) {
            EXPECT_STREQ(e.what(), "End of file error (trying to read beyond end of file)");
        }
    }
    // One byte is left at position 4 and two are asked for: the read throws and does not hand out
    // a short result.
    stream->setPosition(4);
    EXPECT_THROW(stream->read(2, b), xVqEOFException);
    int32_t high = 1, low = 1;
    int path[1024];
    // A plain file's location is the stream's own position, which a refused read left alone.
    stream->getLocation(high, low, 1023, path);
    EXPECT_EQ(high, 0);
    EXPECT_EQ(low, 4);
    EXPECT_EQ(wideToUtf8(intArrayToWide(path)), folder.file("data.bin"));
}

TEST(Resources, EntryWhoseFileWentAwayCannotBeOpened) {
    TempFolder folder;
    folder.write("gone.qesp", {1});
    auto catalog = std::make_shared<cVqExternalResourceCatalog>(folder.widePath());
    // The file goes after the catalog was made, so the name still resolves to an index and the
    // failure comes at the open, with the entry's name in the message.
    std::remove(folder.file("gone.qesp").c_str());
    sResourceEntryRef entry(catalog, indexOf(*catalog, "gone.qesp"));
    try {
        entry.openStream();
        ADD_FAILURE();
    } catch (const xVqException& e) {
        EXPECT_STREQ(e.what(), "Could not open file (gone.qesp)");
    }
    // A default reference has no catalog and index -1; opening it must throw, not follow a null
    // catalog.
    EXPECT_THROW(sResourceEntryRef().openStream(), xVqException);
    EXPECT_FALSE(sResourceEntryRef().hasCatalog());
    EXPECT_EQ(sResourceEntryRef().getIndex(), -1);
}

// A pipe or a device where a sample or a pack lies is refused at once, the way a file that
// went away is, with a trace line saying why; a link to a regular file opens.
TEST(Resources, EntriesThatAreNoRegularFilesAreRefusedAtOnceWithATraceLine) {
    TempFolder folder;
    folder.write("Kick.wav", {1, 2, 3});
    ASSERT_EQ(::mkfifo(folder.file("Ride.wav").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(folder.file("Crash.tarnbox").c_str(), 0600), 0);
    // Links are judged by their target: one to a pipe or a device is refused, one to a regular
    // file opens.
    ASSERT_EQ(::symlink(folder.file("Ride.wav").c_str(), folder.file("RideLink.wav").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", folder.file("Null.wav").c_str()), 0);
    ASSERT_EQ(::symlink(folder.file("Kick.wav").c_str(), folder.file("KickLink.wav").c_str()), 0);
    const std::vector<std::string> pipes = {folder.file("Ride.wav"), folder.file("Crash.tarnbox")};
    auto catalog = std::make_shared<cVqExternalResourceCatalog>(folder.widePath());

    struct Case {
        std::string name;
        bool opens;
    };
    for (const Case& c : {Case{"Ride.wav", false}, Case{"RideLink.wav", false},
                          Case{"Null.wav", false}, Case{"KickLink.wav", true}}) {
        SCOPED_TRACE(c.name);
        // A fresh collector per case keeps a line from an earlier case from satisfying this one.
        cTraceLines trace;
        const int32_t index = indexOf(*catalog, c.name);
        ASSERT_GE(index, 0);
        EXPECT_FALSE(catalog->isFolder(index));
        std::string error;
        int32_t size = -1;
        const bool inTime = boundedwork::finishesWithin(std::chrono::seconds(10), pipes, [&] {
            try {
                size = sResourceEntryRef(catalog, index).openStream()->getSize();
            } catch (const xVqException& e) {
                error = e.what();
            }
        });
        EXPECT_TRUE(inTime) << "the open blocked";
        if (c.opens) {
            EXPECT_EQ(size, 3);
            EXPECT_EQ(error, "");
            EXPECT_TRUE(trace.lines().empty());
            continue;
        }
        EXPECT_EQ(error, "Could not open file (" + c.name + ")");
        EXPECT_TRUE(trace.contains("Resource refused: Error opening file : " + folder.file(c.name) +
                                   " : Not a regular file"))
            << (trace.lines().empty() ? std::string("no trace line") : trace.lines().front());
    }

    // A pack name on a pipe: no catalog, no wait.
    cTraceLines trace;
    const int32_t pack = indexOf(*catalog, "Crash.tarnbox");
    // The pack's name alone makes the pipe count as a folder, so the refusal has to come from
    // openCatalog.
    ASSERT_TRUE(catalog->isFolder(pack));
    // Starts as true so that the check below passes only if the call really returned null.
    bool opened = true;
    EXPECT_TRUE(boundedwork::finishesWithin(std::chrono::seconds(10), pipes,
                                            [&] { opened = catalog->openCatalog(pack) != nullptr; }));
    EXPECT_FALSE(opened);
    EXPECT_TRUE(trace.contains("Not a regular file"));

    // By path, as the globals open a resource outside any pack: the file layer's error.
    std::string error;
    EXPECT_TRUE(boundedwork::finishesWithin(std::chrono::seconds(10), pipes, [&] {
        try {
            openFileResourceStream(utf8ToWideString(folder.file("Ride.wav").c_str()));
        } catch (const BryFiles::Exception& e) {
            error = e.what();
        }
    }));
    EXPECT_NE(error.find("Not a regular file"), std::string::npos) << error;
}

}  // namespace
