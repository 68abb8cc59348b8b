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
// output comes later than with the whole filter in direct form. The taps from
// delay headLength() on only reach inputs from before the hop being collected
// (headLength() >= hopSize), so their share of every output of the hop is
// computed at once, when the hop begins: uniformly partitioned overlap-save
// with partitions of one hop of taps in blocks of the next power of two of
// two hops. Each hop transforms one new input block per channel (the older
// ones are kept, a hop apart, for the later partitions) and the new design's
// partitions (the previous filter's were transformed a hop before and are
// kept); both filters' sums go through one inverse transform each (the count
// is in the developer notes).
//
// The spectra follow the engine's filters through designed() and
// filtersReset(); taps changed any other way must be followed by
// filtersReset(). Results differ from the direct form only by rounding and do
// not depend on how the signal is cut into pieces: the tails are computed
// only at hop starts (or where a piece finds them missing) from the history
// alone, and an input block reaches only inputs that the history holds or
// that meet no tap.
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
    // Audio thread. Both filters' spectra recomputed from the engine's taps;
    // the hop's tails go stale (the input blocks stay: after clearing the
    // history, call historyBroken() as well).
    void filtersReset(const float* taps, const float* previousTaps) noexcept;
    // Audio thread. A hop has ended: its tails go stale and the next input
    // block is due.
    void hopEnded() noexcept;
    // Audio thread. The filter path did not keep the history (another output
    // mode ran): every input block is transformed afresh from the history.
    void historyBroken() noexcept;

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
    void transformPartitions(const float* taps, std::vector<float>& spectra) noexcept;
    void transformBlock(const float* history, int hopFill, int partition, float* spectrum) noexcept;
    void convolve(int channel, const std::vector<float>& spectra, float* out, int hopFill) noexcept;
    // Split spectra: bins real parts, then bins imaginary parts.
    void storeSplit(float* spectrum) const noexcept;

    bool active = false;
    int length = 0;
    int hopSize = 0;
    int head = 0;
    int blockSize = 0;  // the transform length
    int bins = 0;       // blockSize / 2 + 1
    int partitions = 0; // of hopSize taps each, from delay head on
    std::unique_ptr<FftPlan> plan;
    // The partitions' spectra of the current and previous filter (split,
    // 2 x bins floats each, partition after partition).
    std::vector<float> currentSpectra;
    std::vector<float> previousSpectra;
    // Per channel, the input blocks' spectra of the last partitions hops,
    // in a ring: newestBlock[c] holds this hop's (partition 0's).
    std::array<std::vector<float>, 2> inputSpectra;
    std::array<int, 2> newestBlock {};
    std::array<bool, 2> blocksValid {};
    std::array<bool, 2> blockOfThisHop {};
    // The transform's buffer (2 x blockSize floats) and the sum of products.
    std::vector<float> work;
    std::vector<float> sum;
    // Channel 0 current, channel 0 previous, channel 1 current, channel 1
    // previous: hopSize floats each, and whether each is there for this hop.
    std::array<std::vector<float>, 4> tails;
    std::array<bool, 4> ready {};
};
} // namespace quillane
