#pragma once

#include "dsp/FftPlan.h"

#include <array>
#include <memory>
#include <vector>

namespace quillane
{
// The long tail of the gain filter pair through the FFT, for the rates where
// the direct form costs most (4096 taps at 176.4 kHz and above).
//
// The hop scheduler keeps the first headLength() taps in direct form, so no
// output comes later than with the whole filter in direct form. The taps at
// delay headLength() and beyond only reach inputs from before the hop being
// collected (headLength() >= hopSize), so their contribution to every output
// of the hop is computed at once, when the hop begins: one overlap-save block
// of the filter length, the input transformed once per channel and used for
// both filters of the crossfade. A new design is transformed once (its tail
// spectrum becomes the previous one at the next design), so a hop costs four
// transforms of the filter length per mono channel in place of the direct
// form's 2 x length x hopSize multiply-adds (the count is in the developer
// notes).
//
// The spectra follow the engine's filters through designed() and
// filtersReset(); taps changed any other way must be followed by
// filtersReset(). Results differ from the direct form only by rounding and do
// not depend on how the signal is cut into pieces: the tails are computed
// only at hop starts (or where a piece finds them missing) from the history
// alone.
class GainFilterTail
{
public:
    // The lowest rate at which the FFT tail is used.
    static constexpr double lowestRate = 176400.0;

    // Preparation (allocates, plans under the planner's lock). length: the
    // filter length, a power of two and a multiple of 8; hop: the hop size.
    // With use false, or a hop too long for the length, the tail is inactive
    // and holds no memory.
    void prepare(int length, int hop, bool use);
    bool isActive() const noexcept { return active; }
    // The taps kept in direct form: the hop rounded up to a multiple of 8.
    int headLength() const noexcept { return head; }

    // Audio thread. After the engine's design: the tail spectrum of the
    // current filter becomes the previous one and the new current filter's
    // (taps, reversed, length floats) is computed; the hop's tails go stale.
    void designed(const float* taps) noexcept;
    // Audio thread. Both spectra recomputed from the engine's filters; the
    // hop's tails go stale.
    void filtersReset(const float* taps, const float* previousTaps) noexcept;
    // Audio thread. The hop's tails go stale (a hop has ended, or the history
    // was not kept by the filter path).
    void invalidate() noexcept;

    // Audio thread, before filtering a piece that starts at hop position
    // hopFill: makes the tails of positions hopFill .. hop - 1 that the piece
    // needs (the previous filter's with pair, the second channel's with
    // second) if they are not there. history0 and history1 point at the
    // filter's history as the scheduler holds it: the length - 1 inputs before
    // the piece come first.
    void ensureTails(const float* history0, const float* history1, int hopFill, bool pair, bool second) noexcept;

    // The tail of a channel (0, 1) through the current (previous false) or
    // previous filter, by hop position.
    const float* tail(int channel, bool previous) const noexcept { return tails[static_cast<std::size_t>(2 * channel + (previous ? 1 : 0))].data(); }

private:
    void transformTail(const float* taps, std::vector<float>& spectrum) noexcept;
    void transformInput(const float* history) noexcept;
    void convolve(const std::vector<float>& spectrum, float* out, int hopFill) noexcept;

    bool active = false;
    int length = 0;
    int hopSize = 0;
    int head = 0;
    std::unique_ptr<FftPlan> plan;
    // The tail spectra of the current and previous filter, then the input's.
    std::vector<float> currentSpectrum;
    std::vector<float> previousSpectrum;
    std::vector<float> inputSpectrum;
    // The transform's buffer: 2 x length floats.
    std::vector<float> work;
    // Channel 0 current, channel 0 previous, channel 1 current, channel 1
    // previous: hopSize floats each, and whether each is there for this hop.
    std::array<std::vector<float>, 4> tails;
    std::array<bool, 4> ready {};
};
} // namespace quillane
