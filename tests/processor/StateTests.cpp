/*
 * Checks how the processor saves and restores its state and how names reach the view slot. A state
 * block is four magic bytes, a four-byte length, XML text and a closing zero byte; the helpers
 * build such blocks, correct or deliberately wrong, and take them apart. Restoring has two
 * outcomes: a block that cannot be accepted leaves everything as it was, and an accepted one has
 * its values repaired and unknown content dropped. Refusal is tested by comparing the saved bytes
 * before and after.
 */
#include "ProcessorFixture.h"

#include "link/SlotText.h"
#include "link/ViewTable.h"

#include <cstring>
#include <optional>

namespace quillane::test
{
namespace
{
// Without a declared count the header carries the true UTF-8 length of the text. Passing one makes
// the header lie about it, as the count cases below need.
juce::MemoryBlock stateBlock(const juce::String& xml, std::optional<uint32_t> declaredCount = {})
{
    juce::MemoryBlock block;
    block.append("VC2!", 4);
    const auto bytes = declaredCount.value_or(static_cast<uint32_t>(xml.getNumBytesAsUTF8()));
    block.append(&bytes, 4);
    block.append(xml.toRawUTF8(), xml.getNumBytesAsUTF8());
    block.append("", 1);
    return block;
}

// Takes the size explicitly because the bytes may contain zeros, which would end a plain C string
// early.
juce::MemoryBlock raw(const char* text, size_t size)
{
    return juce::MemoryBlock(text, size);
}

// Skips the 8 header bytes and leaves out the closing zero, 9 bytes in all, so the block must be
// at least that long.
juce::String xmlOf(const juce::MemoryBlock& block)
{
    return juce::String::fromUTF8(static_cast<const char*>(block.getData()) + 8, static_cast<int>(block.getSize()) - 9);
}

ViewSlot& slotOf(QuillaneProcessor& processor)
{
    return viewTable().slots[processor.getViewSlotIndex()];
}

// Takes the name lock itself, so the caller must not be holding it.
std::string displayNameOf(QuillaneProcessor& processor)
{
    auto& table = viewTable();
    const ScopedViewTableLock lock(table);
    return readSlotText(slotOf(processor).displayName);
}
} // namespace

TEST_F(ProcessorTest, SavedBlockIsMagicCountXmlAndTerminator)
{
    const auto block = save();
    // Checked first, because the lines below read the header and subtract 9 from the size.
    ASSERT_GT(block.getSize(), 9u);
    const auto* bytes = static_cast<const uint8_t*>(block.getData());
    EXPECT_EQ(std::memcmp(bytes, "VC2!", 4), 0);
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(bytes + 4), block.getSize() - 9);
    EXPECT_EQ(bytes[block.getSize() - 1], 0);

    const auto xml = juce::parseXML(xmlOf(block));
    ASSERT_NE(xml, nullptr);
    EXPECT_TRUE(xml->hasTagName("Quillane"));
    EXPECT_EQ(xml->getNumChildElements(), 9);
    EXPECT_TRUE(xmlOf(block).startsWith("<?xml"));
}

// Restores into a second, fresh processor, so nothing can survive by merely having stayed in the
// first. Identical bytes also mean that the order of the content does not depend on how the state
// came about.
TEST_F(ProcessorTest, SaveRestoreSaveGivesIdenticalBytes)
{
    setValue("amount", 42.5f);
    setValue("weight", -3.0f);
    setValue("link", 2.0f);
    processor.renameMic("Lead vocal");
    const auto first = save();

    QuillaneProcessor other;
    other.setStateInformation(first.getData(), static_cast<int>(first.getSize()));
    juce::MemoryBlock second;
    other.getStateInformation(second);
    EXPECT_EQ(first, second);
    EXPECT_EQ(other.getMicName(), "Lead vocal");
    EXPECT_NEAR(other.getValueTreeState().getRawParameterValue("amount")->load(), 42.5f, 1e-4f);
}

TEST_F(ProcessorTest, MissingNewerParametersRestoreToTheirDefaults)
{
    // Moved away from the defaults first; otherwise a restore that simply skipped the absent
    // parameters would pass too.
    setValue("mute", 1.0f);
    setValue("weight", 5.0f);
    setValue("sgDepth", -13.0f);
    restore(stateBlock(R"(<?xml version="1.0" encoding="UTF-8"?>
<Quillane><PARAM id="amount" value="55.0"/><PARAM id="link" value="3"/></Quillane>)"));
    EXPECT_EQ(value("mute"), 0.0f);
    EXPECT_EQ(value("weight"), 0.0f);
    EXPECT_EQ(value("sgDepth"), -24.0f);
    EXPECT_NEAR(value("amount"), 55.0f, 1e-4f);
    EXPECT_EQ(value("link"), 3.0f);
}

TEST_F(ProcessorTest, UnreadableStatesLeaveTheCurrentStateAlone)
{
    setValue("amount", 33.0f);
    setValue("weight", 2.0f);
    processor.renameMic("Kept");
    const auto before = save();

    // Its amount of 10 differs from the current 33, so a block accepted by mistake changes the
    // saved bytes.
    const juce::String wellFormed = R"(<Quillane><PARAM id="amount" value="10"/></Quillane>)";
    auto wrongMagic = stateBlock(wellFormed);
    static_cast<char*>(wrongMagic.getData())[0] = 'X';
    // The count 0xfffffff9 is -7 when read as a signed number. The truncated row has a correct
    // count for its shortened text and fails as XML, whereas the row with a count past the end
    // declares 4000 bytes in a block cut to 30.
    const std::pair<const char*, juce::MemoryBlock> cases[] = {
        { "empty", juce::MemoryBlock() },
        { "eight bytes", raw("VC2!\x04\0\0\0", 8) },
        { "wrong magic", wrongMagic },
        { "count zero", stateBlock(wellFormed, 0) },
        { "negative count", stateBlock(wellFormed, 0xfffffff9u) },
        { "malformed xml", stateBlock("<Quillane><PARAM id=\"amount\" value=") },
        { "another plug-in", stateBlock(R"(<OtherSynth><PARAM id="amount" value="10"/></OtherSynth>)") },
        { "not xml", stateBlock("just some words") },
        { "invalid utf-8", stateBlock(juce::String("<Quillane micName=\"") + "\xff\xfe" + "\"/>") },
        { "truncated", stateBlock(wellFormed.substring(0, 20)) },
        { "count past the end", [&] { auto b = stateBlock(wellFormed, 4000); b.setSize(30); return b; }() },
        { "binary noise", raw("\x13\x37\xbe\xef\x00\x01\x02\x03\x04\x05\x06\x07", 12) },
    };
    for (const auto& [name, block] : cases)
    {
        SCOPED_TRACE(name);
        restore(block);
        EXPECT_EQ(save(), before);
    }
}

// Values that are not finite numbers fall back to the default: amount to 80 and weight to 0.
// Finite ones outside the range move to the nearest limit: -90 to -36 and 17 to 4. The name is
// trimmed before it is cut to 40 characters, so the leading spaces use up none of them.
TEST_F(ProcessorTest, RestoredValuesAreRepaired)
{
    restore(stateBlock(R"(<Quillane micName="  Far too long a name for any microphone on any stage  " micOrder="2000">
  <PARAM id="amount" value="nan"/>
  <PARAM id="weight" value="inf"/>
  <PARAM id="sgDepth" value="-90"/>
  <PARAM id="link" value="17"/>
  <PARAM id="mute" value="banana"/>
  <PARAM id="unknown" value="3"/>
</Quillane>)"));
    EXPECT_EQ(value("amount"), 80.0f);
    EXPECT_EQ(value("weight"), 0.0f);
    EXPECT_EQ(value("sgDepth"), -36.0f);
    EXPECT_EQ(value("link"), 4.0f);
    EXPECT_EQ(value("mute"), 0.0f);
    EXPECT_EQ(processor.getMicOrder(), 1000);
    EXPECT_EQ(processor.getMicName(), "Far too long a name for any microphone o");
    // The next save must carry the repaired values, not the text that was read.
    const auto text = xmlOf(save());
    EXPECT_FALSE(text.contains("\"nan\"") || text.contains("\"inf\"") || text.contains("banana")) << text;
}

TEST_F(ProcessorTest, RestoreMirrorsTheMicOrderIntoTheViewSlot)
{
    ASSERT_GE(processor.getViewSlotIndex(), 0);
    restore(stateBlock(R"(<Quillane micOrder="5"/>)"));
    // No tick runs in between, so the restore itself has to write the word.
    EXPECT_EQ(word(slotOf(processor).publishedOrder).load(), 5);
    restore(stateBlock(R"(<Quillane micOrder="2000"/>)"));
    EXPECT_EQ(word(slotOf(processor).publishedOrder).load(), 1000);
}

TEST_F(ProcessorTest, RenameTrimsCutsAndPublishes)
{
    const auto euros = [](int n) { return juce::String::repeatedString(juce::String::fromUTF8("\u20ac"), n); };
    struct Case
    {
        juce::String given;
        juce::String stored;
        juce::String shown; // whole characters within the 64-byte field
    };
    // Two limits apply: 40 characters for the stored name and 64 bytes for the slot. A euro sign
    // takes three bytes in UTF-8, so 21 of them fill 63 bytes and a 22nd would not fit, although
    // 40 are stored.
    const Case cases[] = {
        { "  Lead vocal \t", "Lead vocal", "Lead vocal" },
        { juce::String::repeatedString("a", 41), juce::String::repeatedString("a", 40), juce::String::repeatedString("a", 40) },
        { juce::String::fromUTF8("Ch\u0153ur \u00fcnd \u03a9"), juce::String::fromUTF8("Ch\u0153ur \u00fcnd \u03a9"),
          juce::String::fromUTF8("Ch\u0153ur \u00fcnd \u03a9") },
        { euros(45), euros(40), euros(21) },
    };
    for (const auto& c : cases)
    {
        processor.renameMic(c.given);
        EXPECT_EQ(processor.getMicName(), c.stored);
        EXPECT_EQ(juce::String::fromUTF8(displayNameOf(processor).c_str()), c.shown);
    }
}

// The mic name takes precedence, and clearing it brings the track name back, so the processor has
// to remember the track name while it is hidden. A track without a colour is published as 0.
TEST_F(ProcessorTest, DisplayNameFallsBackToTheTrackName)
{
    juce::AudioProcessor::TrackProperties track;
    track.name = "Vox 2";
    processor.updateTrackProperties(track);
    EXPECT_EQ(displayNameOf(processor), "Vox 2");
    EXPECT_EQ(slotOf(processor).trackColour, 0u);

    processor.renameMic("Anna");
    EXPECT_EQ(displayNameOf(processor), "Anna");
    processor.renameMic("");
    EXPECT_EQ(displayNameOf(processor), "Vox 2");

    track.colour = juce::Colour(0xff112233);
    processor.updateTrackProperties(track);
    EXPECT_EQ(slotOf(processor).trackColour, 0xff112233u);
}

TEST_F(ProcessorTest, PropertyChangesStayOutOfTheUndoHistory)
{
    // Empties the history first, so that anything left to undo could only come from the rename.
    processor.getUndoManager().clearUndoHistory();
    processor.renameMic("Solo");
    EXPECT_FALSE(processor.getUndoManager().canUndo());
}
} // namespace quillane::test

namespace quillane::test
{
namespace
{
// The root counts as a level too, so nested(4) is five levels deep. The amount of 10 reveals a
// state that got through.
juce::String nested(int levels)
{
    juce::String open, close;
    for (int i = 0; i < levels; ++i)
    {
        open << "<a>";
        close << "</a>";
    }
    return "<Quillane><PARAM id=\"amount\" value=\"10\"/>" + open + close + "</Quillane>";
}

// The root is one more element, so wide(64) holds 65.
juce::String wide(int children)
{
    juce::String text = "<Quillane>";
    for (int i = 0; i < children; ++i)
        text << "<PARAM id=\"amount\" value=\"10\"/>";
    return text + "</Quillane>";
}
} // namespace

// Each text is wrapped with its true length, so a refusal has to come from the content and not
// from the header. Five levels are refused here, while a later test restores four, and that fixes
// the depth limit between them.
TEST_F(ProcessorTest, HostileStatesAreRefusedBeforeParsing)
{
    setValue("amount", 33.0f);
    processor.renameMic("Kept");
    const auto before = save();

    // Without the comment this would be an ordinary state that loads, so it is the comment that
    // gets it refused.
    const juce::String comment = R"(<Quillane><!-- <a><a><a><a><a> --><PARAM id="amount" value="10"/></Quillane>)";
    const std::pair<const char*, juce::String> cases[] = {
        // Deep enough to overflow the recursive parser's stack.
        { "deep", nested(40000) },
        { "five levels", nested(4) },
        { "wide", wide(5000) },
        { "65 elements", wide(64) },
        { "oversized", "<Quillane micName=\"" + juce::String::repeatedString("x", 200000) + "\"/>" },
        { "comment", comment },
        { "unbalanced", "<Quillane></a></a><PARAM id=\"amount\" value=\"10\"/></Quillane>" },
    };
    for (const auto& [name, xml] : cases)
    {
        SCOPED_TRACE(name);
        restore(stateBlock(xml));
        EXPECT_EQ(save(), before);
    }
}

// The first of two entries for the same parameter wins, so amount is 55 and not 12. Unknown
// entries do not cause a refusal; they just have to be gone from the next save.
TEST_F(ProcessorTest, RestoreKeepsOnlyTheKnownParametersAndProperties)
{
    restore(stateBlock(R"(<Quillane micName="Lead" junk="1" editorWidth="900" micOrder="3">
  <PARAM id="amount" value="55" extra="x"><a><b/></a></PARAM>
  <PARAM id="amount" value="12"/>
  <PARAM id="unknown" value="3"/>
  <Other/>
</Quillane>)"));
    EXPECT_NEAR(value("amount"), 55.0f, 1e-4f);
    EXPECT_EQ(processor.getMicName(), "Lead");
    EXPECT_EQ(processor.getMicOrder(), 3);

    const auto xml = juce::parseXML(xmlOf(save()));
    ASSERT_NE(xml, nullptr);
    // One element for each parameter, although the restored text named only one of them and had
    // extra elements besides.
    EXPECT_EQ(xml->getNumChildElements(), 9);
    // Four attributes went in and three come out.
    EXPECT_EQ(xml->getNumAttributes(), 3);
    EXPECT_EQ(xml->getAttributeName(0), "micName");
    EXPECT_EQ(xml->getAttributeName(1), "editorWidth");
    for (const auto* child : xml->getChildIterator())
    {
        EXPECT_TRUE(child->hasTagName("PARAM"));
        // Two attributes and no children mean that the extra attribute and the nested elements
        // were not carried along.
        EXPECT_EQ(child->getNumAttributes(), 2) << child->toString();
        EXPECT_EQ(child->getNumChildElements(), 0) << child->toString();
    }
}
} // namespace quillane::test
