#pragma once

#include <juce_core/juce_core.h>

namespace quillane
{
// The largest saved state the processor reads. Its own state is a root element
// with three properties and nine PARAM children, about one kilobyte; these
// bounds leave room for any real state and refuse crafted ones before the XML
// parser sees them (it recurses once per level and the tree copies cost the
// square of the depth).
inline constexpr int maxStateTextBytes = 16 * 1024;
inline constexpr int maxStateElementDepth = 4;
inline constexpr int maxStateElements = 64;

// True when the XML text stays within the bounds above. The scan reads tags
// only as far as needed to count them: declarations (<?...?>) are skipped, and
// comments, CDATA sections and document types, which no saved state holds, are
// refused rather than read.
bool fitsStateLimits(const juce::String& xmlText) noexcept;
} // namespace quillane
