/*
 * Scans the text once, counting elements and open levels without building anything, and stops at
 * the first bound exceeded. For <A><P/><P/></A> it counts three elements and a greatest depth of
 * 1.
 */
#include "processor/StateLimits.h"

namespace quillane
{
bool fitsStateLimits(const juce::String& xmlText) noexcept
{
    // Checked first, so the scan below covers at most 16384 bytes.
    const auto bytes = xmlText.getNumBytesAsUTF8();
    if (bytes > static_cast<size_t>(maxStateTextBytes))
        return false;

    const char* p = xmlText.toRawUTF8();
    const char* const end = p + bytes;
    int depth = 0;
    int elements = 0;
    while (p < end)
    {
        if (*p++ != '<')
            continue;
        if (p >= end)
            return false;
        if (*p == '!')
            return false;
        if (*p == '?')
        {
            while (p < end && ! (p[0] == '?' && p + 1 < end && p[1] == '>'))
                ++p;
            p += 2;
            continue;
        }
        const bool closing = *p == '/';
        // Walk to the end of the tag; quoted attribute values may hold '>' or '/'.
        char quote = 0;
        // The last character outside quotes and white space tells whether the tag closes itself:
        // <P / > does, <P a="x/"> does not.
        char last = 0;
        while (p < end && (quote != 0 || *p != '>'))
        {
            if (quote != 0)
            {
                if (*p == quote)
                    quote = 0;
            }
            else if (*p == '"' || *p == '\'')
            {
                quote = *p;
            }
            else if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            {
                last = *p;
            }
            ++p;
        }
        if (p >= end)
            return false;
        ++p;
        if (closing)
        {
            // More closing tags than open elements: not a document we wrote.
            if (--depth < 0)
                return false;
            continue;
        }
        if (++elements > maxStateElements)
            return false;
        // A self-closing element leaves the depth alone; the root, when it has content, is level
        // 1.
        if (last != '/' && ++depth > maxStateElementDepth)
            return false;
    }
    // Elements still open here do not fail the scan; well-formedness is left to the XML parser.
    return true;
}
} // namespace quillane
