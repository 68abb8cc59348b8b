#pragma once

#include "analysis/DecayCurve.h"
#include "analysis/InterferenceView.h"
#include "analysis/NoiseFloorTracker.h"
#include "analysis/ReverbEstimator.h"
#include "analysis/RoomDecayEstimator.h"
#include "analysis/SpectralSuppression.h"

#include <cstdint>
#include <span>

namespace quillane
{
// What one hop asks of the noise, reverberation, suppression and room-decay
// stages, in the hop's order, over the engine's per-bin vectors:
//
//   estimate()          noise floor, reverberation and noise estimates,
//                       suppressionGain and the seed of netGain, then the
//                       decay-ratio learner (stage 10);
//   updateRoomDecay()   the room decay estimator (stage 13);
//   refreshDecayCurve() the decay model, when the hop count says so (stage 24).
//
// The stage objects are public so the engine can read what its other stages
// need (the band decay times, t60Seconds, the broadband gain of the
// suppression state, the broadband bin range).
class InterferenceStage
{
public:
    // Sizes every stage for one frame, then reset(0, {}) with no view.
    // Allocates: preparation only.
    void prepare(double sampleRate, int32_t fftSize, int32_t hopSize);

    // Full reset: every state to its prepared value, the engine vectors of the
    // view (when given) to theirs, the room estimate to strengthAmount when
    // that is above 0 (else 1.0 s), and the decay model rebuilt from it.
    void reset(const DecayCurveConfig& config, const InterferenceView* view) noexcept;

    // Once per hop, before estimate(): a hop whose powers are not finite
    // resets the stage (as reset() with the view); while the spectrum holds
    // the estimates for a burst, or after such a reset, estimate() and
    // updateRoomDecay() leave every estimate and gain as the last hop left it.
    void observeHop(bool powersFinite, bool held, const DecayCurveConfig& config, const InterferenceView& view) noexcept;

    void estimate(const InterferenceView& view, const SuppressionConfig& config, bool maskValid,
                  std::span<float> suppressionGain, std::span<float> netGain) noexcept;

    // Skipped while the fixed decay profile is on (strengthAmount above 0).
    void updateRoomDecay(std::span<const float> powerSpectrum, const DecayCurveConfig& config) noexcept;

    void refreshDecayCurve(const DecayCurveConfig& config) noexcept;

    NoiseFloorTracker noiseFloorTracker;
    ReverbEstimator reverbEstimator;
    SpectralSuppression suppression;
    SuppressionState suppressionState;
    SuppressionState netSuppressionState;
    RoomDecayEstimator roomDecayEstimator;
    DecayCurve decayCurve;

private:
    bool hopHeld = false;
};
} // namespace quillane
