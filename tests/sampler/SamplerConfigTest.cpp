// The sampler conf text: ports, slots, keymap, and every format error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SamplerTestFakes.h"
#include "VqAudioEngine.h"
#include "VqException.h"

using namespace SamplerTest;
using Block::cVqAudioEngine;
using Block::scAEGlobals;

namespace {

// Fixture that turns a conf text into fConfig and fPairs through the parser alone, without
// building a block. A test either compares the returned text with an expected message or checks
// for "" and then inspects the result.
class SamplerConfigTest : public ::testing::Test {
protected:
    // Parses the text into fConfig; returns the error text, or "" on success.
    std::string parse(const std::string& text)
    {
        // A new configuration for each call, so nothing carries over from an earlier text. After
        // an error it may hold the part that was read before the parser stopped.
        fConfig = std::make_shared<scAEGlobals>();
        fPairs.clear();
        // Only format errors become text. An exception of another type leaves parse and fails the
        // test by itself.
        try {
            cVqAudioEngine::parseConfig(*fConfig, fModel.data(text), fPairs);
        } catch (const xVqFormatException& e) {
            return e.what();
        }
        return "";
    }

    // Unlike fConfig this lives through all parse calls of a test, so stroke types added to its
    // globals before a call are known to the parser.
    cSamplerModel fModel;
    std::shared_ptr<scAEGlobals> fConfig;
    // Receives the pair names from the slot header with their _L and _R endings removed, for
    // example OH for OH_L and OH_R.
    std::vector<std::string> fPairs;
};

const std::string kPorts = "OutPortName\tChannels\nMain\t2\tKick\tSnare\nOH\t2\tOH_L\tOH_R\n---\n";  // rows 1-4
const std::string kSlotHeader = "KPSlotName\tVoiceStealingGroup\tMonoMix\tOH_L\tOH_R\n";                 // row 5
// Already begins with kSlotHeader. Texts that need other slot rows use kPorts + kSlotHeader, and
// those that only test the keymap use kHead.
const std::string kSlots = kSlotHeader + "Kick\tDrums\tKick\tOH_L\tOH_R\n---\nNote\tSlot\tStroke\n";    // rows 5-8
const std::string kHead = kPorts + kSlots;  // keymap rows start at row 9

// message is the complete expected text, including the row and column where the error has them.
struct sErrorCase {
    const char* what;
    std::string text;
    std::string message;
};

TEST_F(SamplerConfigTest, EveryFormatErrorHasItsMessage)
{
    // The parser adds the position itself. Rows and tab-separated cells both count from 1, and
    // empty rows count too: in the last case the rows are 9, an empty 10 and the faulty 11.
    const std::string emptyFirst = "Invalid TqSampler file format, non empty line with empty first item before first entry";
    // Shared by all bad notes. Numbers from 1000 up are split into channel and note: 10300 is
    // channel 10 with note 300, beyond 127, and 17036 is note 36 on channel 17, beyond 16. A bare
    // 128 is refused as a note.
    const std::string noteError = "Invalid keymap file format (invalid / missing midi-note column)";
    // Each text is correct up to the one spot its name describes, since the parser stops at the
    // first error. The messages are compared letter by letter, spelling included. Channel numbers
    // in the mapping errors count from MonoMix as 0: kSlotHeader provides columns 0 to 2, so a
    // fourth cell is Channel:3.
    const std::vector<sErrorCase> cases = {
        {"empty text", "", emptyFirst + " (row 1, column 1)"},
        {"empty first cell", "\tOutPortName\n", emptyFirst + " (row 1, column 1)"},
        {"no port header", "Ports\n", "Invalid TqSampler file format (expected OutPortName)"},
        {"no channel count", "OutPortName\nMain\n",
         "Missing specification of number of Channels in TqSampler Port spec (row 2, column 2)"},
        {"bad channel count", "OutPortName\nMain\ttwo\tA\n",
         "Missing specification of number of Channels in TqSampler Port spec (row 2, column 2)"},
        {"missing channel name", "OutPortName\nMain\t2\tKick\n",
         "Missing specification of ChannelName in TqSampler Port spec (row 2, column 4)"},
        {"ports never end", "OutPortName\nMain\t1\tKick\n",
         "Missing start of KPSlot configuration section (expexted ---)"},
        {"--- on the last row", "OutPortName\nMain\t1\tKick\n---\n",
         "Missing start of KPSlot configuration section (expexted ---)"},
        {"only empty rows after ---", "OutPortName\nMain\t1\tKick\n---\n\n; note\n",
         "Missing start of KPSlot configuration section (expexted ---)"},
        {"slot header name", kPorts + "Slot\tVoiceStealingGroup\tMonoMix\n",
         "Invalid TqSampler file format (expected SampleSetName or KPSlotName)"},
        {"slot header group", kPorts + "KPSlotName\tGroup\tMonoMix\n",
         "Invalid TqSampler file format (expected VoiceStealingGroup)"},
        {"slot header mono mix", kPorts + "SampleSetName\tVoiceStealingGroup\tMono\n",
         "Invalid TqSampler file format (expected MonoMix)"},
        {"slot header short", kPorts + "KPSlotName\tVoiceStealingGroup\n", "- (row 5, column 3)"},
        {"pair naming", kPorts + "KPSlotName\tVoiceStealingGroup\tMonoMix\tOH_X\tOH_R\n",
         "Invalid TqSampler file format (expected column naming ending with _R or _L)"},
        {"right before left", kPorts + "KPSlotName\tVoiceStealingGroup\tMonoMix\tOH_R\n",
         "Invalid TqSampler file format (expected column naming ending with _R or _L)"},
        {"pair mismatch", kPorts + "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tRoom_R\n",
         "Invalid TqSampler file format (expected matching columns)"},
        {"empty pair cell", kPorts + "KPSlotName\tVoiceStealingGroup\tMonoMix\t\tOH_R\n", "not used (row 5, column 4)"},
        {"no group", kPorts + kSlotHeader + "Kick\n", "Missing column for voice stealing group (row 6, column 2)"},
        {"empty channel cell", kPorts + kSlotHeader + "Kick\tDrums\t\tOH_L\n", "-not used- (row 6, column 3)"},
        {"channel without a pair in the header", kPorts + "KPSlotName\tVoiceStealingGroup\tMonoMix\nKick\tDrums\tKick\n",
         "Could not map Channel:0 (ChannelRef:Kick), missing ChannelName in header! (KPSlot Configuration)"},
        {"column beyond the header's pairs", kPorts + kSlotHeader + "Kick\tDrums\tKick\tOH_L\tOH_R\tKick\n",
         "Could not map Channel:3 (ChannelRef:Kick), missing ChannelName in header! (KPSlot Configuration)"},
        {"unknown channel", kPorts + kSlotHeader + "Kick\tDrums\tKik\n",
         "Missing Channel:0 ChannelRef:Kik in KPSlot Configuration"},
        {"slots never end", kPorts + kSlotHeader + "Kick\tDrums\n", "Missing start of keymap section (expexted ---)"},
        {"--- last after slots", kPorts + kSlotHeader + "Kick\tDrums\n---\n",
         "Missing start of keymap section (expexted ---)"},
        {"note not a number", kHead + "C1\tKick\tA\n", noteError + " (row 9, column 1)"},
        {"empty note", kHead + "\tKick\tA\n", noteError + " (row 9, column 1)"},
        {"empty parentheses", kHead + "()\tKick\tA\n", noteError + " (row 9, column 1)"},
        {"note 128", kHead + "128\tKick\tA\n", noteError + " (row 9, column 1)"},
        {"negative note", kHead + "-1\tKick\tA\n", noteError + " (row 9, column 1)"},
        {"note 300 after the channel split", kHead + "10300\tKick\tA\n", noteError + " (row 9, column 1)"},
        {"channel 17", kHead + "17036\tKick\tA\n", noteError + " (row 9, column 1)"},
        {"missing slot column", kHead + "36\n",
         "Invalid keymap file format (invalid / missing kit-piece slot column) (row 9, column 2)"},
        {"missing stroke column", kHead + "36\tKick\n",
         "Invalid keymap file format (invalid / missing stroke type column) (row 9, column 3)"},
        {"unknown kit piece", kHead + "36\tKik\tA\n", "Invalid keymap file format (unknown kit-piece) (row 9, column 2)"},
        {"stroke too long", kHead + "36\tKick\tOPEN\n",
         "Invalid keymap file format (stroke type too long) (row 9, column 3)"},
        {"group of two letters", kHead + "36\tKick\tA\tAB\n", "Invalid keymap file format (invalid group) (row 9, column 4)"},
        {"group digit", kHead + "36\tKick\tA\t1\n", "Invalid keymap file format (invalid group) (row 9, column 4)"},
        {"lone <", kHead + "36\tKick\tA\t-\t<\n", "Invalid keymap file format (invalid group) (row 9, column 5)"},
        {"CC prefix", kHead + "36\tKick\tA\t-\t-\t-\tC7\n", "Invalid keymap file format (CCGain must start with CC)"},
        {"CC alone", kHead + "36\tKick\tA\t-\t-\t-\tCC\n", "Invalid keymap file format (CCGain must start with CC)"},
        {"CC without space", kHead + "36\tKick\tA\t-\t-\t-\tCC7\n",
         "Invalid keymap file format (CCGain: expected space 1)"},
        {"CC number too long", kHead + "36\tKick\tA\t-\t-\t-\tCC1234 \n",
         "Invalid keymap file format (CCGain: expected space 1)"},
        {"CC number text", kHead + "36\tKick\tA\t-\t-\t-\tCCx \n",
         "Invalid keymap file format (CCGain: invalid CC number)"},
        {"CC number beyond the controllers", kHead + "36\tKick\tA\t-\t-\t-\tCC200 \n",
         "Invalid keymap file format (CCGain: invalid CC number)"},
        {"INV without space", kHead + "36\tKick\tA\t-\t-\t-\tCC7 INVGAMMA 2\n",
         "Invalid keymap file format (CCGain: expected space 2)"},
        {"no GAMMA", kHead + "36\tKick\tA\t-\t-\t-\tCC7 GAMMA2\n",
         "Invalid keymap file format (CCGain: expected \"GAMMA \")"},
        {"gamma text", kHead + "36\tKick\tA\t-\t-\t-\tCC7 GAMMA x\n",
         "Invalid keymap file format (CCGain: invalid CC number)"},
        {"negative gamma", kHead + "36\tKick\tA\t-\t-\t-\tCC7 GAMMA -1\n",
         "Invalid keymap file format (CCGain: invalid CC number)"},
        {"endless gamma", kHead + "36\tKick\tA\t-\t-\t-\tCC7 GAMMA inf\n",
         "Invalid keymap file format (CCGain: invalid CC number)"},
        {"error on a later row", kHead + "36\tKick\tA\n\n38\tKick\tB\t%\n",
         "Invalid keymap file format (invalid group) (row 11, column 4)"},
    };
    // Uses EXPECT and not ASSERT, so one wrong message does not hide the cases after it.
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.text), c.message) << c.what;
}

TEST_F(SamplerConfigTest, PortsNameChannelsInOrderOfFirstAppearance)
{
    // Main asks for two channels, so its third name is not read. Kicks uses a name that is already
    // known and adds no channel. Empty and Negative show that a count of zero or less is accepted
    // and yields a port without channels.
    ASSERT_EQ(parse("; a comment line first\n"
                    "OutPortName\tChannels\textra\n"
                    "Main\t2\tKick\tSnare\tignored\n"
                    "Kicks\t1\tKick\n"
                    "Empty\t0\n"
                    "Negative\t-3\n"
                    "---\n" +
                    kSlotHeader + "---\nNote\tSlot\tStroke\n"),
              "");
    // Only Kick and Snare count; the unread name must not become a third channel.
    EXPECT_EQ(fConfig->getOutputChannelCount(), 2);
    EXPECT_EQ(fConfig->fChannelMap.at("Kick"), 0);
    EXPECT_EQ(fConfig->fChannelMap.at("Snare"), 1);
    ASSERT_EQ(fConfig->fOutputPorts.size(), 4u);
    EXPECT_EQ(fConfig->fOutputPorts[0].fChannels, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(fConfig->fOutputPorts[1].fName, "Kicks");
    // The same index as in Main: both ports share output channel 0.
    EXPECT_EQ(fConfig->fOutputPorts[1].fChannels, (std::vector<int32_t>{0}));
    EXPECT_TRUE(fConfig->fOutputPorts[2].fChannels.empty());
    // The -3 in the text is stored as 0.
    EXPECT_EQ(fConfig->fOutputPorts[3].fChannelCount, 0);
    // The slot section has its header and no rows, which is allowed. The pairs come from that
    // header and so exist even without a slot.
    EXPECT_TRUE(fConfig->fSlots.empty());
    EXPECT_EQ(fPairs, (std::vector<std::string>{"OH"}));
    // A text that ends at the keymap header has an empty keymap.
    EXPECT_EQ(fConfig->fKeymap[36][0].fStrokeIndex, -1);
}

TEST_F(SamplerConfigTest, SlotsGetGroupsAndChannelRouting)
{
    // The header has five channel columns: MonoMix as 0, Close_L and Close_R as 1 and 2, and the
    // two X cells as 3 and 4. The port names give A to E the channels 0 to 4.
    const std::string text =
        "OutPortName\nMain\t5\tA\tB\tC\tD\tE\n---\n"
        "KPSlotName\tVoiceStealingGroup\tMonoMix\tClose_L\tClose_R\tX\tX\n"
        "Ride\tCymbals\n"
        "Tom\tToms\tE\tD\n"
        "Crash\tCymbals\tA\tB\tC\tD\n"
        "---\nheader\n";
    ASSERT_EQ(parse(text), "");
    // One-character pair cells are taken whole.
    EXPECT_EQ(fPairs, (std::vector<std::string>{"Close", "X"}));
    // Groups are numbered by first appearance, so Crash in the third row gets Cymbals' number 0
    // again while Toms is 1.
    EXPECT_EQ(fConfig->fVoiceStealingGroupNames, (std::vector<std::string>{"Cymbals", "Toms"}));
    ASSERT_EQ(fConfig->fSlots.size(), 3u);
    EXPECT_EQ(fConfig->fSlots[0]->fVoiceStealingGroup, 0);
    EXPECT_EQ(fConfig->fSlots[1]->fVoiceStealingGroup, 1);
    EXPECT_EQ(fConfig->fSlots[2]->fVoiceStealingGroup, 0);
    // The slot index is its row order, independent of the group.
    EXPECT_EQ(fConfig->fSlots[2]->fIndex, 2);
    // Without cells the columns map to the channels of their own number.
    for (int k = 0; k < Block::kSampleChannels; ++k)
        EXPECT_EQ(fConfig->fSlots[0]->fChannelMap[k], k < 5 ? k : -1) << k;
    // Tom names E for column 0 and D for column 1, which are output channels 4 and 3.
    EXPECT_EQ(fConfig->fSlots[1]->fChannelMap[0], 4);
    EXPECT_EQ(fConfig->fSlots[1]->fChannelMap[1], 3);
    // Tom's row ends before this column, so the default applies here too and column 2 goes to
    // channel 2. Named and default columns can be mixed in one row.
    EXPECT_EQ(fConfig->fSlots[1]->fChannelMap[2], 2);
    EXPECT_EQ(fConfig->fSlots[2]->fChannelMap[3], 3);
}

TEST_F(SamplerConfigTest, PairColumnsBeyondTheSixteenChannelsAreNotRead)
{
    std::string header = "KPSlotName\tVoiceStealingGroup\tMonoMix";
    // Nine pairs behind MonoMix are more than sixteen channels can hold. Pair p starts at column 1
    // + 2p: P7_L lands on 15, the last one, and P8_L would be 17.
    for (int p = 0; p < 9; ++p)
        header += "\tP" + std::to_string(p) + "_L\tP" + std::to_string(p) + "_R";
    ASSERT_EQ(parse(kPorts + header + "\n---\nheader\n"), "");
    // Pairs P0 to P7 remain. The extra columns are passed over without an error.
    EXPECT_EQ(fPairs.size(), 8u);
}

TEST_F(SamplerConfigTest, KeymapEntries)
{
    // Must come before parse, which stores the ids. A gets 127 and B 128 here, while numbered
    // strokes use their own number.
    fModel.fGlobals->addStrokeType("A");
    fModel.fGlobals->addStrokeType("B");
    // Note 36 gets three rows: a plain one, one in parentheses, and one for channel 10 only
    // (10036). The lower-case b is unknown because only B was added. The last row's CC cell ends
    // in a space, without which "CC7" is a format error.
    const std::string text = kPorts +
                             "KPSlotName\tVoiceStealingGroup\tMonoMix\tOH_L\tOH_R\n"
                             "Kick\tDrums\n"
                             "Hat\tCymbals\n"
                             "---\nNote\n"
                             "36\tKick\tb\n"
                             "(36)\tKick\tA\n"
                             "10036\tHat\tB\tH\t<C\tMyGain\tCC7 INV GAMMA 2\n"
                             "1038\tHat\t064\tX\tY\n"
                             "0\tHat\t000\n"
                             "40\tKick\tA\t-\t-\t-\tCC11 GAMMA 0.5\n"
                             "41\tKick\tA\t\t\t\tCC7 \n";
    ASSERT_EQ(parse(text), "");
    const auto& kick = *fConfig->fSlots[0];
    const auto& hat = *fConfig->fSlots[1];
    // Stroke types in byte order with their ids; unknown names get -1.
    EXPECT_EQ(kick.fStrokeTypeNames, (std::vector<std::string>{"A", "b"}));
    // An unknown name is no error; it keeps its place in the list with the id -1.
    EXPECT_EQ(kick.fStrokeTypeIds, (std::vector<int32_t>{127, -1}));
    EXPECT_EQ(hat.fStrokeTypeNames, (std::vector<std::string>{"000", "064", "B"}));
    EXPECT_EQ(hat.fStrokeTypeIds, (std::vector<int32_t>{0, 64, 128}));
    // Counts different strokes of the slot, not keymap rows.
    EXPECT_EQ(hat.fStrokeTypeCount, 3);

    // Entries of a note keep the order of the text, whichever slot they belong to.
    const auto& n36 = fConfig->fKeymap[36];
    EXPECT_EQ(std::string(n36[0].fStrokeType), "b");
    // The index refers to the sorted names. b was read first but stands behind A, so it is 1.
    EXPECT_EQ(n36[0].fStrokeIndex, 1);
    EXPECT_EQ(n36[0].fCompanion, 0);
    EXPECT_EQ(n36[0].fStealGroup, 0);
    // The parentheses around the note set this flag; the note number itself is read as usual.
    EXPECT_EQ(n36[1].fCompanion, 1);
    EXPECT_EQ(n36[1].fStrokeIndex, 0);
    const auto& hatEntry = n36[2];
    // 10036 splits into 10 x 1000 + 36.
    EXPECT_EQ(hatEntry.fChannel, 10);
    EXPECT_EQ(hatEntry.fSlot, 1);
    // A group letter is stored as its character code. In the second group cell "<C" gives the
    // letter C, and the < sets the velocity flag.
    EXPECT_EQ(hatEntry.fGroupA, 'H');
    EXPECT_EQ(hatEntry.fGroupB, 'C');
    EXPECT_EQ(hatEntry.fGroupVelocity, 1);
    // The gain row is found under the name as written in the text, without a block prefix.
    EXPECT_EQ(hatEntry.fGainRow, fModel.fStore->find("MyGain"));
    EXPECT_GE(hatEntry.fGainRow, 0);
    EXPECT_EQ(hatEntry.fCCNumber, 7);
    EXPECT_EQ(hatEntry.fCCInvert, 1);
    EXPECT_FLOAT_EQ(hatEntry.fCCGamma, 2.0f);
    // Hat's sorted names are 000, 064 and B, so B has index 2 although its row came first.
    EXPECT_EQ(hatEntry.fStrokeIndex, 2);
    EXPECT_EQ(hatEntry.fStealGroup, 1);
    // -1 marks an unused entry: note 36 has three rows, so the fourth is free.
    EXPECT_EQ(n36[3].fStrokeIndex, -1);

    // Numbered strokes: groups from slot, channel and note; cells 3 and 4 not read.
    const auto& n38 = fConfig->fKeymap[38][0];
    EXPECT_EQ(n38.fChannel, 1);
    // Slot 1, channel 1, note 38: (17 + 2 + 1) x 128 + 38 = 2598. The smallest number the formula
    // can give is 2 x 128 = 256, so it cannot meet a group letter's character code.
    EXPECT_EQ(n38.fGroupA, (1 * 17 + 2 + 1) * 128 + 38);
    EXPECT_EQ(n38.fGroupB, 0);
    const auto& n0 = fConfig->fKeymap[0][0];
    // Without a channel in the note cell the channel counts as 0: (17 + 2) x 128 + 0 = 2432.
    // Stroke 000 gets 1 as its second group where 064 gets 0.
    EXPECT_EQ(n0.fGroupA, (1 * 17 + 2) * 128);
    EXPECT_EQ(n0.fGroupB, 1);

    EXPECT_EQ(fConfig->fKeymap[40][0].fCCNumber, 11);
    EXPECT_EQ(fConfig->fKeymap[40][0].fCCInvert, 0);
    EXPECT_FLOAT_EQ(fConfig->fKeymap[40][0].fCCGamma, 0.5f);
    EXPECT_EQ(fConfig->fKeymap[41][0].fCCNumber, 7);
    // Without GAMMA the exponent is 1.
    EXPECT_FLOAT_EQ(fConfig->fKeymap[41][0].fCCGamma, 1.0f);
    // Empty cells count like "-": no group and no gain row.
    EXPECT_EQ(fConfig->fKeymap[41][0].fGroupA, 0);
    EXPECT_EQ(fConfig->fKeymap[41][0].fGainRow, -1);
}

TEST_F(SamplerConfigTest, ExampleFromTheGroupRules)
{
    // Stroke type 064 of slot 1 on note 36, any channel: (17 + 2) x 128 + 36.
    const std::string text = kPorts + kSlotHeader + "Kick\tDrums\nSnare\tDrums\n---\nh\n36\tSnare\t064\n";
    // Snare is the second slot row and so has index 1, the slot number the formula starts from.
    ASSERT_EQ(parse(text), "");
    // 19 x 128 = 2432, plus 36 is 2468.
    EXPECT_EQ(fConfig->fKeymap[36][0].fGroupA, 2468);
    EXPECT_EQ(fConfig->fKeymap[36][0].fGroupB, 0);
}

TEST_F(SamplerConfigTest, ANoteKeepsAtMostTwentyFourEntries)
{
    std::string keymap;
    // Thirty rows for one note, using only the ten stroke names 0 to 9, so each name comes up
    // three times.
    for (int i = 0; i < 30; ++i)
        keymap += "36\tKick\t" + std::to_string(i % 10) + "\n";
    ASSERT_EQ(parse(kHead + keymap), "");
    // All 24 places must be filled. The six rows that no longer fit raise no error.
    for (int k = 0; k < Block::kKeymapEntriesPerNote; ++k)
        EXPECT_GE(fConfig->fKeymap[36][k].fStrokeIndex, 0);
    // The list of rows keeps all thirty, including those that found no place in the note's
    // entries.
    EXPECT_EQ(fConfig->fKeymapRows.size(), 30u);
    // Notes outside 0 to 127 give a null pointer, so callers have to check the result before
    // reading entries.
    EXPECT_EQ(fConfig->getKeymapNote(128), nullptr);
    EXPECT_EQ(fConfig->getKeymapNote(-1), nullptr);
}

}  // namespace
