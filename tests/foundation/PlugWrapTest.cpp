/*
 * Pins down the binary layout of the plug-in interfaces: the bytes of a MIDI event, which
 * interfaces can be deleted through a base pointer, and the vtable slot of each listed function.
 * slotOf reads the slot out of a member function pointer, and abiSlot turns a documented slot into
 * the one used by this ABI. The tables in the tests compare the two. Inserting, removing or
 * reordering a virtual function shifts the slots after it, and the tables then show where.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "PlugWrap.h"

using namespace PlugWrap;

static_assert(sizeof(cMidiEvent) == 8, "8-byte MIDI events");
// Deleting an object through a base class without a virtual destructor is undefined behaviour, so
// interfaces that carry ownership must have one.
static_assert(std::has_virtual_destructor<iPlug>::value && std::has_virtual_destructor<iHost>::value &&
                  std::has_virtual_destructor<iGUI>::value && std::has_virtual_destructor<iHostGUI>::value &&
                  std::has_virtual_destructor<iWebBrowser>::value &&
                  std::has_virtual_destructor<iWebBrowserEvents>::value,
              "owned through the interfaces");
static_assert(!std::has_virtual_destructor<iIdler>::value, "idlers are never deleted through the interface");

namespace {

// The vtable slot of a virtual member function: under the Itanium C++ ABI a pointer to a
// virtual member holds 1 + the byte offset of its slot.
template <typename F>
long slotOf(F f) {
    // Such a pointer is two words: the slot or function address, then the adjustment of this.
    // Another size means that the decoding below does not apply.
    static_assert(sizeof(F) == 2 * sizeof(void*), "Itanium member function pointer");
    uintptr_t raw[2];
    std::memcpy(raw, &f, sizeof(raw));
    // Slot offsets are multiples of the pointer size, so the low bit is free to mark a virtual
    // function. With 8-byte pointers slot 3 is held as 25, and (25 - 1) / 8 gives 3 again. EXPECT
    // is used because ASSERT cannot return from a function that has a result.
    EXPECT_EQ(raw[0] & 1u, 1u) << "not virtual";
    return static_cast<long>((raw[0] - 1) / sizeof(void*));
}

// Slots counted with the destructor as one entry (as the interfaces are documented); in
// this ABI the destructor takes two entries, so later slots move by one.
long abiSlot(long slot, long destructorSlot) { return slot > destructorSlot ? slot + 1 : slot; }

}  // namespace

TEST(PlugWrap, MidiEventBytesAndPixelRectFields) {
    cMidiEvent e{17, 0x90, 60, 100, 0};
    unsigned char raw[8];
    std::memcpy(raw, &e, 8);
    // Read back through an int32_t, so the check holds for either byte order.
    int32_t time;
    std::memcpy(&time, raw, 4);
    EXPECT_EQ(time, 17);
    EXPECT_EQ(raw[4], 0x90);
    EXPECT_EQ(raw[5], 60);
    EXPECT_EQ(raw[6], 100);
    EXPECT_EQ(raw[7], 0);
    EXPECT_EQ(kContinuousParamSteps, 2147483647);

    uint8_t pixels[16] = {};
    cPixelRect r{1, 2, 3, 4, 12, pixels};
    EXPECT_EQ(r.x + r.y + r.w + r.h, 10);
    EXPECT_EQ(r.stride, 12);
    EXPECT_EQ(r.pixels, pixels);
}

TEST(PlugWrap, PlugAndHostSlotOrder) {
    // The 26 functions take slots 0 to 25 and the destructor follows them, so abiSlot leaves all
    // the expected values as they are. A function added after the destructor would move by one.
    const long plugDtor = 26;
    struct {
        long slot, expected;
    } plug[] = {
        {slotOf(&iPlug::hasEditor), 0},          {slotOf(&iPlug::createGUI), 1},
        {slotOf(&iPlug::getName), 2},            {slotOf(&iPlug::getWidth), 3},
        {slotOf(&iPlug::getHeight), 4},          {slotOf(&iPlug::getZoom), 5},
        {slotOf(&iPlug::getIdleRate), 6},        {slotOf(&iPlug::getParamCount), 7},
        {slotOf(&iPlug::getParamName), 8},       {slotOf(&iPlug::getParamDefault), 9},
        {slotOf(&iPlug::getParamNumSteps), 10},  {slotOf(&iPlug::getNumInChannels), 11},
        {slotOf(&iPlug::getNumOutChannels), 12}, {slotOf(&iPlug::getInChannelName), 13},
        {slotOf(&iPlug::getOutChannelName), 14}, {slotOf(&iPlug::getLatencySamples), 15},
        {slotOf(&iPlug::getParam), 16},          {slotOf(&iPlug::getParamAsText), 17},
        {slotOf(&iPlug::setParam), 18},          {slotOf(&iPlug::prepare), 19},
        {slotOf(&iPlug::updateTransport), 20},   {slotOf(&iPlug::stopTransport), 21},
        {slotOf(&iPlug::process), 22},           {slotOf(&iPlug::getState), 23},
        {slotOf(&iPlug::setState), 24},          {slotOf(&iPlug::idle), 25},
    };
    for (auto& p : plug)
        EXPECT_EQ(p.slot, abiSlot(p.expected, plugDtor)) << p.expected;

    struct {
        long slot, expected;
    } host[] = {
        {slotOf(&iHost::beginEditParam), 0}, {slotOf(&iHost::setEditParam), 1},
        {slotOf(&iHost::endEditParam), 2},   {slotOf(&iHost::getWrapperType), 3},
        {slotOf(&iHost::getHostName), 4},    {slotOf(&iHost::getCommandLine), 5},
        {slotOf(&iHost::requestReboot), 6},  {slotOf(&iHost::getHostObject), 7},
    };
    // Compared without abiSlot, since these eight slots come before the destructor.
    for (auto& h : host)
        EXPECT_EQ(h.slot, h.expected);
}

TEST(PlugWrap, GuiAndBrowserSlotOrder) {
    // The destructor comes first in iGUI and iHostGUI, last in the others.
    struct {
        long slot, expected;
    } gui[] = {
        {slotOf(&iGUI::mouseMove), 1},      {slotOf(&iGUI::mouseDown), 2},
        {slotOf(&iGUI::mouseUp), 3},        {slotOf(&iGUI::mouseWheelMove), 4},
        {slotOf(&iGUI::keyPressed), 5},     {slotOf(&iGUI::draw), 6},
        {slotOf(&iGUI::filesDropped), 7},   {slotOf(&iGUI::textEditorChanged), 8},
        {slotOf(&iGUI::setSize), 9},
        {slotOf(&iHostGUI::repaint), 1},    {slotOf(&iHostGUI::createWebBrowser), 2},
        {slotOf(&iHostGUI::showTextEditor), 3}, {slotOf(&iHostGUI::grabKeyboardFocus), 4},
        {slotOf(&iHostGUI::performExternalDragDropOfFiles), 5},
    };
    // The destructor is documented as slot 0 but takes entries 0 and 1, so mouseMove, listed as 1,
    // is found at 2 and setSize, listed as 9, at 10.
    for (auto& g : gui)
        EXPECT_EQ(g.slot, abiSlot(g.expected, 0)) << g.expected;

    // No destructor comes before these functions, so their slots need no conversion.
    EXPECT_EQ(slotOf(&iWebBrowser::goToURL), 0);
    EXPECT_EQ(slotOf(&iWebBrowser::getContent), 1);
    EXPECT_EQ(slotOf(&iWebBrowserEvents::locationChangeRequest), 0);
    EXPECT_EQ(slotOf(&iIdler::idle), 0);
}
