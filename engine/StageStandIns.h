#pragma once

// The two stage objects of the per-hop frame that the system gives no
// behaviour at all: the engine holds, prepares and resets them like every
// other stage, and they stay at rest (they have no state and no output).
// Every other stage slot holds its real stage; isStandInStage tells the two
// apart, so a test can check that no stand-in is left anywhere else.

namespace quillane
{
template <typename Stage>
inline constexpr bool isStandInStage = false;

class AuxiliaryAnalysisStage
{
public:
    void prepare(double, int, int, int) {}
    void reset() noexcept {}
};

class BandDynamicsStage
{
public:
    void prepare(double, int, int, int) {}
    void reset() noexcept {}
};

template <>
inline constexpr bool isStandInStage<AuxiliaryAnalysisStage> = true;
template <>
inline constexpr bool isStandInStage<BandDynamicsStage> = true;
} // namespace quillane
