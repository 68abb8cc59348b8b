#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <functional>

namespace quillane
{
// Brings a parameter tree read from a saved state into shape before it replaces
// the live one: the PARAM children older states lack are added with their
// defaults, values that are not numbers become the default, values out of range
// are clamped, parameters it does not mention are written down with their
// current values, and the mic name is cut to what a rename would keep.
void repairRestoredTree(juce::ValueTree& tree, const std::function<float(const char*)>& currentValue);

// A mic name as the processor stores it: no white space at either end, at most
// 40 characters.
juce::String normaliseMicName(const juce::String& name);

// The state block: "VC2!", the XML byte count, the XML text and a 0 byte.
juce::MemoryBlock encodeStateBlock(const juce::String& xmlText);
// The XML text of a state block, or an empty text when the block is not one.
juce::String decodeStateBlock(const void* data, int sizeInBytes);
} // namespace quillane
