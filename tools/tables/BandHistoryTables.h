#pragma once

#include <vector>

// The band-history network's weight tables (T4 single microphone, T5
// ensemble, T6 linked microphones), built by construction rather than
// training; see BandHistoryTables.cpp for what each one does.

namespace quillane::tables
{
// The shipped table: the estimate stays below 1e-8 of the returned power
// whatever the input, so the band-history gain holds 1.0 exactly.
std::vector<float> neutralBandHistoryTable();

// A pure delay line: every band's estimate is powerGain times its output
// power lagUpdates updates back (0..27; one update is four hops), and at
// most about 3e-6 of the output power of the other 27 updates. powerGain
// lies in (0, 20].
std::vector<float> delayLineBandHistoryTable(int lagUpdates, float powerGain);
} // namespace quillane::tables
