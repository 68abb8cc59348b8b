/*
 * Fixes how loosely typed values from the page turn into integers, booleans and names, whatever
 * the page sends.
 */
#include "editor/PageValues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillane
{
TEST(PageValues, IntegersTruncateAndSaturate)
{
    constexpr auto maxInt = std::numeric_limits<int32_t>::max();
    constexpr auto minInt = std::numeric_limits<int32_t>::min();
    // Casting NaN or an out-of-range double to an integer is undefined in C++, so these need
    // results of their own: 0 for NaN, the nearest limit otherwise. Text is read as a number, and
    // an array gives 0.
    const std::pair<juce::var, int32_t> cases[] = {
        { 2.9, 2 },
        { -2.9, -2 },
        { 1.0e300, maxInt },
        { -1.0e300, minInt },
        { std::numeric_limits<double>::quiet_NaN(), 0 },
        { std::numeric_limits<double>::infinity(), maxInt },
        { juce::var(static_cast<juce::int64>(1) << 40), maxInt },
        { juce::var(-(static_cast<juce::int64>(1) << 40)), minInt },
        { true, 1 },
        { false, 0 },
        { "12", 12 },
        { "1e99", maxInt },
        { juce::var(), 0 },
        { juce::var(juce::Array<juce::var> { 5 }), 0 },
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(readPageInt(value), expected) << juce::JSON::toString(value);
}

TEST(PageValues, BooleansFromTruthAndNumbers)
{
    EXPECT_TRUE(readPageBool(true));
    EXPECT_TRUE(readPageBool(0.5));
    EXPECT_TRUE(readPageBool(-3));
    EXPECT_FALSE(readPageBool(0));
    // NaN compares unequal to 0, so a plain test against zero would read it as true.
    EXPECT_FALSE(readPageBool(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(readPageBool(juce::var()));
}

TEST(PageValues, RoundingIsHalfAwayFromZeroAndSaturates)
{
    // Rounding half upwards would give -32 here.
    EXPECT_EQ(roundHalfAwayFromZero(-32.5), -33);
    EXPECT_EQ(roundHalfAwayFromZero(32.5), 33);
    EXPECT_EQ(roundHalfAwayFromZero(1.0e12), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(roundHalfAwayFromZero(std::nan("")), 0);
}

TEST(PageValues, NamesLoseControlAndReorderingCharacters)
{
    // The literal is split after \xae because the e of "evil" is a hex digit and would be read as
    // part of the escape.
    const auto name = juce::String::fromUTF8("Zo\xc3\xab\x07 \xe2\x80\xae" "evil\xe2\x81\xa6 x\xc2\x85y\xe2\x80\x8f");
    EXPECT_EQ(sanitiseName(name), juce::String::fromUTF8("Zo\xc3\xab evil xy"));
    EXPECT_EQ(sanitiseName("<b>Lead</b>"), "<b>Lead</b>"); // markup stays text for the page to show as text
}
} // namespace quillane
