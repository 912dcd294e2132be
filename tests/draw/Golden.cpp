/*
 * Compares a drawn pixel buffer with a stored PNG and turns the outcome into a gtest result. The
 * expectMatchesGolden overloads add the default folders and the environment's update flag, then
 * hand over to matchesGolden, which packs the pixels, reads the golden and compares. Equal images
 * clear old failure pictures; otherwise the drawing is written either over the golden or, with a
 * difference image, into the failures folder. No state is kept between calls except the files
 * themselves.
 */
#include "Golden.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "PngWriter.h"

namespace golden {
namespace fs = std::filesystem;

namespace {

std::string hex(uint32_t pixel) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(pixel));
    return text;
}

// Differing pixels red; equal ones a light grey of their brightness, so the shapes stay
// readable around the red.
sPngPixels differenceImage(const sPngPixels& actual, const sPngPixels& expected) {
    sPngPixels diff;
    diff.width = std::max(actual.width, expected.width);
    diff.height = std::max(actual.height, expected.height);
    // Starting all red means that pixels outside the overlap of the two sizes need no visit: the
    // loops only repaint equal ones.
    diff.pixels.assign(size_t(diff.width) * diff.height, 0xFFFF0000u);
    for (int y = 0; y < std::min(actual.height, expected.height); ++y)
        for (int x = 0; x < std::min(actual.width, expected.width); ++x) {
            const uint32_t a = actual.pixels[size_t(y) * actual.width + x];
            if (a != expected.pixels[size_t(y) * expected.width + x])
                continue;
            // Weights of 3, 6 and 1 tenths for red, green and blue; alpha is ignored. For
            // 0xFFFF8000 this gives (765 + 768 + 0) / 10 = 153, and the grey is 192 + 38 = 230.
            const uint32_t level = ((a >> 16 & 0xFF) * 3 + (a >> 8 & 0xFF) * 6 + (a & 0xFF)) / 10;
            // Stays within 192 to 255, so the shifts below cannot spill into a neighbouring
            // channel.
            const uint32_t grey = 0xC0 + level / 4;
            diff.pixels[size_t(y) * diff.width + x] = 0xFF000000u | grey << 16 | grey << 8 | grey;
        }
    return diff;
}

// Count and first position (row by row) of the pixels that differ; outside the smaller of two
// images every pixel counts.
struct sDifference {
    int64_t count = 0;
    // Both stay -1 when nothing differs.
    int firstX = -1, firstY = -1;
};

// Walks the larger width and height of the two. A 4 x 2 image against a 3 x 2 one with equal
// overlap gives count 2, first at (3, 0).
sDifference compare(const sPngPixels& actual, const sPngPixels& expected) {
    sDifference d;
    const int width = std::max(actual.width, expected.width);
    const int height = std::max(actual.height, expected.height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool inA = x < actual.width && y < actual.height;
            const bool inE = x < expected.width && y < expected.height;
            // The bounds tests must come first, as they keep both indexes inside their vectors.
            if (inA && inE &&
                actual.pixels[size_t(y) * actual.width + x] ==
                    expected.pixels[size_t(y) * expected.width + x])
                continue;
            if (d.count++ == 0) {
                d.firstX = x;
                d.firstY = y;
            }
        }
    return d;
}

// The error_code overload does not throw for a missing or locked file, which matters on the
// success path, where no try block surrounds the call.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Also creates the subfolders that a name containing '/' asks for. Failures to create them throw,
// so callers need a try block.
void writeImage(const fs::path& path, const sPngPixels& image) {
    fs::create_directories(path.parent_path());
    writePngFile(path.string(), image.pixels.data(), image.width, image.height, image.width);
}

}  // namespace

sGoldenPlace defaultPlace() {
    return {fs::path(PELMOR_SOURCE_DIR) / "tests" / "draw" / "golden",
            fs::path(PELMOR_BINARY_DIR) / "draw-failures"};
}

// Unset counts as no, as does any other value such as "true". The null test must precede building
// the string.
bool updateRequested() {
    const char* value = std::getenv("PELMOR_UPDATE_GOLDENS");
    return value != nullptr && std::string(value) == "1";
}

::testing::AssertionResult matchesGolden(const sGoldenPlace& place, const std::string& name,
                                         const uint32_t* pixels, int width, int height,
                                         int stride, bool update) {
    // A leading '/' would make the path absolute, and joining it with operator/ would discard the
    // golden folder. An inner '/' is allowed.
    if (name.empty() || name.find("..") != std::string::npos || name.front() == '/')
        return ::testing::AssertionFailure() << "golden name '" << name << "' is not a plain name";
    if (pixels == nullptr || width < 1 || height < 1 || stride < width)
        return ::testing::AssertionFailure() << "golden " << name << ": no image to compare ("
                                             << width << " x " << height << ", stride " << stride
                                             << ")";
    // Rows are packed without the stride's padding, so the vectors compare directly. With width 3
    // and stride 5, the row at offset 5 lands at index 3.
    sPngPixels actual;
    actual.width = width;
    actual.height = height;
    actual.pixels.reserve(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        actual.pixels.insert(actual.pixels.end(), pixels + size_t(y) * stride,
                             pixels + size_t(y) * stride + width);

    const fs::path goldenPath = place.goldens / (name + ".png");
    const fs::path actualPath = place.failures / (name + ".png");
    const fs::path diffPath = place.failures / (name + "-diff.png");

    std::optional<sPngPixels> expected;
    std::string problem;
    std::error_code error;
    if (!fs::exists(goldenPath, error)) {
        problem = "no golden " + goldenPath.string();
    } else {
        // An unreadable golden leaves expected empty and is handled like a missing one, so an
        // update can replace it.
        try {
            expected = readPngFile(goldenPath.string());
        } catch (const std::exception& e) {
            problem = std::string("unreadable golden: ") + e.what();
        }
    }
    std::ostringstream message;
    if (expected) {
        // Sizes are compared too, since 2 x 3 and 3 x 2 images can hold identical vectors. Alpha
        // counts as part of each pixel.
        if (expected->width == width && expected->height == height &&
            expected->pixels == actual.pixels) {
            removeQuietly(actualPath);
            removeQuietly(diffPath);
            return ::testing::AssertionSuccess();
        }
        const sDifference d = compare(actual, *expected);
        message << "golden " << name << ": " << d.count << " of " << int64_t(width) * height
                << " pixels differ, the first at (" << d.firstX << ", " << d.firstY << ")";
        // The first difference may lie outside one of the images, where there is no pixel to
        // quote.
        if (d.firstX < width && d.firstY < height && d.firstX < expected->width &&
            d.firstY < expected->height)
            message << ": drawn " << hex(actual.pixels[size_t(d.firstY) * width + d.firstX])
                    << ", golden "
                    << hex(expected->pixels[size_t(d.firstY) * expected->width + d.firstX]);
        if (expected->width != width || expected->height != height)
            message << "; drawn " << width << " x " << height << ", golden " << expected->width
                    << " x " << expected->height;
    } else {
        message << "golden " << name << ": " << problem;
    }

    try {
        if (update) {
            writeImage(goldenPath, actual);
            removeQuietly(actualPath);
            removeQuietly(diffPath);
            // Printed directly because gtest shows no message for a passing assertion.
            std::printf("[  GOLDEN  ] rewrote %s (PELMOR_UPDATE_GOLDENS=1): %s\n",
                        goldenPath.string().c_str(), message.str().c_str());
            std::fflush(stdout);
            return ::testing::AssertionSuccess();
        }
        writeImage(actualPath, actual);
        message << "\n  drawn image: " << actualPath.string();
        if (expected) {
            writeImage(diffPath, differenceImage(actual, *expected));
            message << "\n  difference:  " << diffPath.string();
        } else {
            // Without a golden there is nothing to compare, so a difference image left by an
            // earlier run would mislead.
            removeQuietly(diffPath);
        }
    } catch (const std::exception& e) {
        // A failed write is added to the message and the result remains a failure, in update mode
        // as well.
        message << "\n  and writing failed: " << e.what();
    }
    if (!update)
        message << "\n  (PELMOR_UPDATE_GOLDENS=1 rewrites the golden)";
    return ::testing::AssertionFailure() << message.str();
}

void expectMatchesGolden(const sGoldenPlace& place, const std::string& name,
                         const uint32_t* pixels, int width, int height, int stride) {
    // EXPECT_TRUE is non-fatal, so the calling test carries on after a mismatch.
    EXPECT_TRUE(matchesGolden(place, name, pixels, width, height, stride, updateRequested()));
}

void expectMatchesGolden(const std::string& name, const uint32_t* pixels, int width, int height,
                         int stride) {
    expectMatchesGolden(defaultPlace(), name, pixels, width, height, stride);
}

}  // namespace golden
