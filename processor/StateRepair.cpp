/*
 * Converts between the XML text and the binary state block, and turns parsed XML into a parameter
 * tree fit to replace the live one. On restore the calls go in a fixed order: decodeStateBlock
 * yields the text, rebuildRestoredTree picks out the known properties and parameters from its XML,
 * and repairRestoredTree then fills gaps and corrects values. The rebuild copies values as
 * unchecked text, so its result still needs the repair. Nothing here touches the live state;
 * current values come in through a callback.
 */
#include "processor/StateRepair.h"

#include "processor/ParameterIds.h"
#include "processor/ParameterLayout.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quillane
{
namespace
{
const juce::Identifier paramType { "PARAM" };
const juce::Identifier idProperty { "id" };
const juce::Identifier valueProperty { "value" };

constexpr char stateMagic[4] = { 'V', 'C', '2', '!' };
// Counted in characters rather than bytes, so the cut never splits a multi-byte UTF-8 character.
constexpr int maxMicNameCharacters = 40;

// A saved value as a finite number, or nothing when the text is not one.
bool readFiniteNumber(const juce::var& value, double& number)
{
    // Values set by code are already numbers; those of a tree read from XML arrive as text and
    // take the path below.
    if (value.isInt() || value.isInt64() || value.isDouble() || value.isBool())
    {
        number = static_cast<double>(value);
        return std::isfinite(number);
    }
    const auto text = value.toString().trim();
    if (text.isEmpty())
        return false;
    const char* begin = text.toRawUTF8();
    char* end = nullptr;
    number = std::strtod(begin, &end);
    // The whole text must be used up: " 0.5 " reads as 0.5, "12dB" fails at the d, and "inf" or
    // "1e999" parse but are not finite.
    return end != begin && *end == '\0' && std::isfinite(number);
}

void addMissingParam(juce::ValueTree& tree, const char* id, float value)
{
    // An entry that is already there wins, whatever its value, so calling this twice adds nothing.
    if (tree.getChildWithProperty(idProperty, id).isValid())
        return;
    juce::ValueTree child { paramType };
    child.setProperty(idProperty, id, nullptr);
    child.setProperty(valueProperty, value, nullptr);
    tree.appendChild(child, nullptr);
}
} // namespace

juce::ValueTree rebuildRestoredTree(const juce::XmlElement& root)
{
    juce::XmlElement known { ids::stateType };
    for (int i = 0; i < root.getNumAttributes(); ++i)
    {
        const auto& name = root.getAttributeName(i);
        if (name == ids::micName || name == ids::micOrder || name == ids::editorWidth)
            known.setAttribute(name, root.getAttributeValue(i));
    }
    // In the order the state has them, which is the order a save writes.
    std::array<bool, std::size(ids::parameterIds)> taken {};
    for (const auto* child : root.getChildWithTagNameIterator(paramType.toString()))
    {
        const auto id = child->getStringAttribute(idProperty);
        for (std::size_t i = 0; i < taken.size(); ++i)
        {
            // Once an id is taken, a later child with the same id matches no other entry and is
            // dropped. Unknown ids fall through the same way.
            if (taken[i] || id != ids::parameterIds[i])
                continue;
            taken[i] = true;
            auto* param = known.createNewChildElement(paramType.toString());
            param->setAttribute(idProperty, id);
            // A child without a value is kept without one; the repair then reads an empty text and
            // writes the default.
            if (child->hasAttribute(valueProperty.toString()))
                param->setAttribute(valueProperty, child->getStringAttribute(valueProperty));
            break;
        }
    }
    return juce::ValueTree::fromXml(known);
}

juce::String normaliseMicName(const juce::String& name)
{
    return name.trim().substring(0, maxMicNameCharacters);
}

void repairRestoredTree(juce::ValueTree& tree, const std::function<float(const char*)>& currentValue)
{
    // These three must come before the fill from current values at the end, or a state that lacks
    // them would take over whatever the live parameters happen to hold.
    addMissingParam(tree, ids::mute, 0.0f);
    addMissingParam(tree, ids::weight, 0.0f);
    addMissingParam(tree, ids::sgDepth, -24.0f);

    for (auto child : tree)
    {
        if (! child.hasType(paramType))
            continue;
        ParameterBounds bounds {};
        if (! findParameterBounds(child.getProperty(idProperty).toString(), bounds))
            continue;
        double number = 0.0;
        const bool readable = readFiniteNumber(child.getProperty(valueProperty), number);
        const double repaired = readable ? juce::jlimit(static_cast<double>(bounds.minimum),
                                                        static_cast<double>(bounds.maximum), number)
                                         : static_cast<double>(bounds.defaultValue);
        // Written only when something changes, so a good value keeps its saved text. With bounds
        // of 0 and 100, 250 becomes 100 while 55 stays untouched.
        if (! readable || repaired != number)
            child.setProperty(valueProperty, repaired, nullptr);
    }

    // Parameters the state does not mention keep their current values; writing
    // them down keeps the next saved state complete.
    for (const auto* id : ids::parameterIds)
        if (! tree.getChildWithProperty(idProperty, id).isValid())
            addMissingParam(tree, id, currentValue(id));

    if (tree.hasProperty(ids::micName))
        tree.setProperty(ids::micName, normaliseMicName(tree.getProperty(ids::micName).toString()), nullptr);
}

juce::MemoryBlock encodeStateBlock(const juce::String& xmlText)
{
    const auto textBytes = xmlText.getNumBytesAsUTF8();
    juce::MemoryBlock block;
    block.append(stateMagic, sizeof(stateMagic));
    // Stored little-endian on every platform, and without the closing 0 byte: a text of 1000 bytes
    // gives a count of 1000 and a block of 1009 bytes.
    const uint32_t count = juce::ByteOrder::swapIfBigEndian(static_cast<uint32_t>(textBytes));
    block.append(&count, sizeof(count));
    block.append(xmlText.toRawUTF8(), textBytes);
    const char terminator = 0;
    block.append(&terminator, 1);
    return block;
}

juce::String decodeStateBlock(const void* data, int sizeInBytes)
{
    // The magic and the count take 8 bytes, so a block needs at least one more to hold any text.
    if (data == nullptr || sizeInBytes <= 8)
        return {};
    const auto* bytes = static_cast<const char*>(data);
    if (std::memcmp(bytes, stateMagic, sizeof(stateMagic)) != 0)
        return {};
    // Read as signed, so a count with the top bit set turns negative and is refused together with
    // 0.
    const auto declared = static_cast<int32_t>(juce::ByteOrder::littleEndianInt(bytes + 4));
    if (declared <= 0)
        return {};
    // A count larger than the block is cut to the bytes present; the text ends
    // early at a 0 byte.
    const size_t available = std::min(static_cast<size_t>(declared), static_cast<size_t>(sizeInBytes - 8));
    const void* terminator = std::memchr(bytes + 8, 0, available);
    const size_t length = terminator != nullptr ? static_cast<size_t>(static_cast<const char*>(terminator) - (bytes + 8))
                                                : available;
    // Checked before the String is made, so bytes that are not valid UTF-8 give an empty text
    // rather than garbled XML.
    if (! juce::CharPointer_UTF8::isValidString(bytes + 8, static_cast<int>(length)))
        return {};
    return juce::String::fromUTF8(bytes + 8, static_cast<int>(length));
}
} // namespace quillane
