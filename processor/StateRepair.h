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

// The parameter tree of a parsed saved state, built from what the processor
// knows only: the root properties micName, micOrder and editorWidth, in the
// order the state has them, and the first PARAM child of each parameter, with
// its id and value, in the state's order. Anything else in the state is left behind, so junk a state
// carries is never restored nor saved again.
juce::ValueTree rebuildRestoredTree(const juce::XmlElement& root);

// A mic name as the processor stores it: no white space at either end, at most
// 40 characters.
juce::String normaliseMicName(const juce::String& name);

// The state block: "VC2!", the XML byte count, the XML text and a 0 byte.
juce::MemoryBlock encodeStateBlock(const juce::String& xmlText);
// The XML text of a state block, or an empty text when the block is not one.
juce::String decodeStateBlock(const void* data, int sizeInBytes);
} // namespace quillane
