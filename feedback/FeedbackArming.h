#pragma once

#include <cstdint>

namespace quillane
{
struct EngineSettings;
class RingDetector;

// How the per-hop analysis lets the feedback reducer act: the hold that
// follows the ring detector's loop proofs, the reducer's strength, and the
// arming that opens the reducer fully for minutes after a proven howl or a
// line that rang on through the talker's pauses. Plain functions over the
// engine's members; audio thread, no allocation.

// The feedback hold: seconds during which later stages treat feedback as
// being held, and the detector's proof counts as seen at the previous hop.
struct FeedbackHold
{
    float timer = 0.0f;
    int32_t lastLoopProofCount = 0;
    int32_t lastRepeatProofCount = 0;
};

// Right after the ring detector's hop: ring activity (a new loop proof, a
// howl deeper than 0.5 dB, a broadband step-down) holds for frArmHold
// seconds, a repeated proof for repeatProofHoldSec; otherwise the hold runs
// down by one hop (it may end slightly below 0).
void updateFeedbackHold(FeedbackHold& hold, const RingDetector& detector, const EngineSettings& settings,
                        float hopSeconds) noexcept;

// The reducer's strength follows frMix with a 50 ms time constant, snapping to
// it within 1e-4 or when the result is not a number.
float smoothReducerStrength(float strength, float frMix, float hopSeconds) noexcept;

// The engine members the arming reads and writes: the arm timer (seconds),
// and the two requests it takes: a line counted in two gaps (the gap-line
// detector's flag), and a loop proof of the loop-notch analysers.
struct ReducerArming
{
    float& armTimer;
    bool& gapLineArmed;
    uint8_t& loopArmRequest;
};

// The arming value handed to the reducer on an active hop (allowEnabled set):
// `engagement` is the allow law of the ring detector's cut (0 up to half a
// decibel, full at 1.5 dB). An engagement of at least 0.5, a gap line or a
// loop proof sets the arm timer to armHoldTime and the reducer then runs fully
// allowed while it runs; a gap line also extends the feedback hold when
// gapArmExtendsHold is set. The requests are cleared once taken. With
// armHoldTime 0 nothing is armed, the timer and requests are left alone and
// the engagement is passed on. Returns 0..1.
float armFeedbackReducer(const ReducerArming& arming, FeedbackHold& hold, float engagement, const EngineSettings& settings,
                         float hopSeconds) noexcept;
} // namespace quillane
