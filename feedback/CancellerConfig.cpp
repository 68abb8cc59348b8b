/*
 * Copies the canceller settings into the canceller's own configuration, field by field, so that
 * the canceller does not depend on the settings structure while it processes a block.
 */
#include "feedback/CancellerConfig.h"

namespace quillane
{
void refreshCancellerConfig(CancellerConfig& c, const EngineSettings& s) noexcept
{
    c.afcProcessNoise = s.afcProcessNoise;
    c.afcInitialUncertainty = s.afcInitialUncertainty;
    c.afcEchoPowerWeight = s.afcEchoPowerWeight;
    c.afcErrorPowerSmoothing = s.afcErrorPowerSmoothing;
    c.afcWhiteningOn = s.afcWhiteningOn != 0;
    c.afcPitchTaps = s.afcPitchTaps;
    c.afcConstraintsPerBlock = s.afcConstraintsPerBlock;
    // Stays a number where whitening becomes a bool: the canceller tests it with >= 1, so a
    // negative value means off here.
    c.afcConfidenceOn = s.afcConfidenceOn;
    c.afcConfidenceLowDb = s.afcConfidenceLowDb;
    c.afcConfidenceHighDb = s.afcConfidenceHighDb;
    c.afcLeadSkipGate = s.afcLeadSkipGate;
    c.afcConfidenceRiseSec = s.afcConfidenceRiseSec;
    c.afcBandHighHz = s.afcBandHighHz;
    c.afcBandLowHz = s.afcBandLowHz;
    c.afcDivergenceMarginDb = s.afcDivergenceMarginDb;
    c.afcPowerRatioOn = s.afcPowerRatioOn != 0;
    c.afcPartitionDecayDbPerSec = s.afcPartitionDecayDbPerSec;
    c.afcEarlyTapSuppression = s.afcEarlyTapSuppression;
    c.afcLeakSec = s.afcLeakSec;
    c.afcWarmupSec = s.afcWarmupSec;
    c.afcConfidenceBands = s.afcConfidenceBands;
}
} // namespace quillane
