// The reference-counted base (queries, counting from several threads, the live-object count)
// and the string class.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <thread>
#include <vector>

#include "AAX_CString.h"
#include "AAX_Errors.h"
#include "CACFUnknown.h"

namespace {

// The two identifiers differ in their last byte alone, so a comparison that stops early would take
// one for the other.
constexpr AAX_GUID kTestFaceID = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr AAX_GUID kOtherID = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 9}};

class ITestFace : public IACFUnknown {
public:
    virtual int32_t Value() = 0;

protected:
    // Protected and not virtual, so nobody can delete an object through this face. Its life ends
    // with the last Release.
    ~ITestFace() = default;
};

// A class built as the effect objects are: its face first, the counting base second.
class cTestObject final : public ITestFace, public CACFUnknown {
public:
    // A new object holds no references; the first AddRef makes the count 1. The counter is kept by
    // reference and must outlive the object.
    explicit cTestObject(std::atomic<int>& deletions) : fDeletions(deletions) {}
    ~cTestObject() override { ++fDeletions; }

    // This and the next two calls go through GetOuter(), so the object has one identity and one
    // count, whichever face the caller holds.
    int32_t QueryInterface(const AAX_GUID& iid, void** out) override { return GetOuter()->QueryInterface(iid, out); }
    uint32_t AddRef() override { return GetOuter()->AddRef(); }
    uint32_t Release() override { return GetOuter()->Release(); }
    int32_t Value() override { return 42; }

    // Answers the test face itself and leaves other identifiers, or a null out, to the base, which
    // knows the root interface.
    int32_t InternalQueryInterface(const AAX_GUID& iid, void** out) override
    {
        if (iid == kTestFaceID && out) {
            *out = static_cast<ITestFace*>(this);
            // The caller receives a reference of its own and has to release it.
            AddRef();
            return 0;
        }
        return CACFUnknown::InternalQueryInterface(iid, out);
    }

private:
    // Atomic because the last Release, and with it the destructor, may run on whichever thread
    // drops the count to zero.
    std::atomic<int>& fDeletions;
};

TEST(AaxUnknown, QueriesAnswerTheFaceTheRootOrNothing)
{
    std::atomic<int> deletions{0};
    // A raw pointer on purpose: the object deletes itself at the last Release, so a smart pointer
    // would free it twice.
    auto* object = new cTestObject(deletions);
    ITestFace* face = object;
    EXPECT_EQ(face->AddRef(), 1u);

    // Starts as a non-null value, so the null afterwards shows that a failed query clears the
    // output.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(face->QueryInterface(kOtherID, &out), kACFResultNoInterface);
    EXPECT_EQ(out, nullptr);

    ASSERT_EQ(face->QueryInterface(IID_IACFUnknown, &out), 0);
    // The root interface is the private unknown inside the counting base. It has a different
    // address from the face, so the two pointers must not be compared to decide whether they
    // belong to one object.
    EXPECT_EQ(out, static_cast<void*>(object->GetPrivateUnknown()));
    EXPECT_NE(out, static_cast<void*>(static_cast<IACFUnknown*>(face)));
    // One reference from AddRef and one from the query.
    EXPECT_EQ(object->GetRefCount(), 2);
    static_cast<IACFUnknown*>(out)->Release();

    ASSERT_EQ(face->QueryInterface(kTestFaceID, &out), 0);
    EXPECT_EQ(static_cast<ITestFace*>(out)->Value(), 42);
    EXPECT_EQ(static_cast<ITestFace*>(out)->Release(), 1u);

    EXPECT_EQ(face->Release(), 0u);
    EXPECT_EQ(deletions.load(), 1);
}

TEST(AaxUnknown, LastReleaseDeletesAndTheLiveCountFollows)
{
    std::atomic<int> deletions{0};
    // The live count is shared by the whole process, so the test compares with this starting value
    // and not with zero.
    const int32_t before = CACFUnknown::GetActiveObjectCount();
    auto* a = new cTestObject(deletions);
    auto* b = new cTestObject(deletions);
    EXPECT_EQ(CACFUnknown::GetActiveObjectCount(), before + 2);

    EXPECT_EQ(a->AddRef(), 1u);
    EXPECT_EQ(a->AddRef(), 2u);
    EXPECT_EQ(a->Release(), 1u);
    EXPECT_EQ(deletions.load(), 0);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(deletions.load(), 1);
    EXPECT_EQ(CACFUnknown::GetActiveObjectCount(), before + 1);

    IACFUnknown* held = nullptr;
    // Nothing has called AddRef on b, so the query takes its first reference. Releasing that one
    // brings the count to zero and deletes the object, which makes two deletions.
    ASSERT_EQ(b->QueryInterface(IID_IACFUnknown, reinterpret_cast<void**>(&held)), 0);
    AAX_ReleaseInterface(&held);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(deletions.load(), 2);
    AAX_ReleaseInterface(&held); // nothing held: nothing happens
    EXPECT_EQ(CACFUnknown::GetActiveObjectCount(), before);
}

TEST(AaxUnknown, ReferencesFromFourThreadsFreeTheObjectOnce)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::atomic<int> deletions{0};
    const int32_t before = CACFUnknown::GetActiveObjectCount();
    auto* object = new cTestObject(deletions);
    // Taken before the first thread starts. Otherwise an early thread could bring the count to
    // zero and delete the object while another had yet to take its reference.
    for (int i = 0; i < kThreads; ++i)
        object->AddRef(); // one reference per thread, each dropped by its thread at the end

    std::atomic<int> zeroSeen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // The pairs run on top of the thread's own reference, so the count cannot reach zero
            // inside this loop.
            for (int i = 0; i < kRounds; ++i) {
                object->AddRef();
                object->Release();
            }
            // Just one of the four final releases may see zero; a lost update would show up as
            // none, or as a second deletion.
            if (object->Release() == 0)
                ++zeroSeen;
        });
    }
    // The threads use the locals by reference, so they must finish before the counters are read
    // and the function returns.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(zeroSeen.load(), 1);
    EXPECT_EQ(deletions.load(), 1);
    EXPECT_EQ(CACFUnknown::GetActiveObjectCount(), before);
}

TEST(AaxString, CopiesAndAssignments)
{
    // The cast selects the C string constructor, where null means an empty string.
    const AAX_CString fromNull(static_cast<const char*>(nullptr));
    EXPECT_EQ(fromNull.Length(), 0u);
    EXPECT_STREQ(fromNull.Get(), "");
    EXPECT_EQ(fromNull.MaxLength(), 4294967294u);

    AAX_CString text("abc");
    // The reference to the interface selects the overload that copies from an AAX_IString, not the
    // ordinary copy constructor.
    AAX_IString& asInterface = text;
    const AAX_CString fromInterface(asInterface);
    EXPECT_TRUE(fromInterface.Equals(text));

    AAX_CString other;
    other.AssignString(asInterface);
    EXPECT_STREQ(other.Get(), "abc");
    // Self-assignment must not clear the buffer before it has been read.
    other.AssignCString(other); // itself: unchanged
    EXPECT_STREQ(other.Get(), "abc");
    other.AssignText(nullptr);
    EXPECT_STREQ(other.Get(), "");
    text.Set("abd");
    EXPECT_FALSE(text.Equals(AAX_CString("abc")));
    EXPECT_EQ(*text.CharAt(2), 'd');
}

TEST(AaxString, SubStringAndErase)
{
    // The count is limited to what remains: position 4 with count 10 covers just "ef". SubString
    // and Erase use the same limits, so the two results together make up the source.
    struct {
        uint32_t position, count;
        const char* sub;
        const char* erased;
    } cases[] = {
        {2, 3, "cde", "abf"},
        {4, 10, "ef", "abcd"},
        {0, 0, "", "abcdef"},
        {6, 1, "", "abcdef"},
        {9, 1, "", "abcdef"}, // past the end: nothing, no fault
        {0, 0xFFFFFFFFu, "abcdef", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        const AAX_CString source("abcdef");
        AAX_CString sub("old");
        source.SubString(c.position, c.count, &sub);
        EXPECT_STREQ(sub.Get(), c.sub);
        AAX_CString erased("abcdef");
        erased.Erase(c.position, c.count);
        EXPECT_STREQ(erased.Get(), c.erased);
    }
}

// Numbers read and written as in the C locale even when the process uses a comma.
class AaxStringNumbers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Copied into a string because the next setlocale call may overwrite the text behind the
        // returned pointer.
        fOld = std::setlocale(LC_ALL, nullptr);
        std::setlocale(LC_ALL, "de_DE.UTF-8"); // when installed
    }
    // The locale belongs to the whole process, so it is put back even when a check has failed;
    // later tests would otherwise inherit it.
    void TearDown() override { std::setlocale(LC_ALL, fOld.c_str()); }
    std::string fOld;
};

TEST_F(AaxStringNumbers, AppendNumberIsFixedAndLocaleFree)
{
    // 2.5 is an exact tie and rounds to the even 2, while -0.0004 rounds to zero and keeps its
    // sign.
    struct {
        double value;
        int32_t precision;
        const char* text;
    } cases[] = {
        {1.23456, 3, "1.235"},
        {0.5, 3, "0.500"},
        {-2.5, 1, "-2.5"},
        {2.5, 0, "2"},
        {1e20, 2, "100000000000000000000.00"},
        {-0.0004, 3, "-0.000"},
        {0.125, -4, "0"}, // a negative precision counts as 0
    };
    for (const auto& c : cases) {
        AAX_CString text("v=");
        text.AppendNumber(c.value, c.precision);
        EXPECT_EQ(text.StdString(), std::string("v=") + c.text) << c.value;
    }
    AAX_CString huge;
    // The lowest double needs a sign, 309 digits, the point and three decimals, 314 characters in
    // total, so a small fixed buffer would not do.
    huge.AppendNumber(-1.7976931348623157e308, 3);
    EXPECT_EQ(huge.Length(), 1u + 309u + 4u);
}

TEST_F(AaxStringNumbers, ToDoubleReadsALeadingDecimalNumber)
{
    // Leading blanks and one sign are accepted, and reading stops at the first character that does
    // not belong: "1,5" gives 1 even under a comma locale. The words for NaN and infinity are
    // refused, and so is 1e999, which overflows a double.
    struct {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"2.5dB", true, 2.5},
        {"dB", false, 0.0},
        {"", false, 0.0},
        {" \t-3.25", true, -3.25},
        {"+1", true, 1.0},
        {".5", true, 0.5},
        {"1,5", true, 1.0},
        {"1e3x", true, 1000.0},
        {"nan", false, 0.0},
        {"-inf", false, 0.0},
        {"1e999", false, 0.0},
        {"+-1", false, 0.0},
        {".", false, 0.0},
    };
    for (const auto& c : cases) {
        // The preset 99 shows that a failed conversion stores 0.
        double value = 99.0;
        EXPECT_EQ(AAX_CString(c.text).ToDouble(&value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

} // namespace
