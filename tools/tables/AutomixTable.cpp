// The Automix network (T7), built by hand: it opens the microphone whose talker
// is present and louder there than at every peer, closes the others, and keeps
// the last open microphone open through a pause.
//
// The quantities it works with, all in dB and all read from the features:
// - Dominance over one peer, Delta = d - mid / 2: d is this microphone's
//   broadband level minus the peer's held level (5 x f8 is d / 2), mid the
//   middle of the usual range of d, (low + high) / 2 of the broadband
//   histogram (2.5 x (f17 - f18) is (d - mid) / 2). Half the learned middle is
//   taken off: enough to even out microphones of different gain once both
//   have talked, while a pair that has only ever heard one of its two talkers
//   (its middle is that talker's side) still reads clearly.
// - The weakest dominance over all peers, min Delta, through max pooling of
//   40 - Delta (Delta stays within +-37.5 dB), and how far some peer stands
//   at least level with this one, K = max over peers of max(0, 3 - Delta).
// - Decay: this microphone's 60 ms level minus its 20 ms level,
//   10 x (o21 - o20). Right after its talker stops it grows at about 145 dB
//   per second, long before the 60 ms level has fallen by much.
// - Activity: a level more than 10 dB above its floor, 10 x o16 for this
//   microphone, 20 x f22 for a peer (the loudest one through max pooling).
//
// Global layer (cells beyond 4 stay 0):
//   u0 = min Delta + 3 + 40                                 (always > 0)
//   u1 = max(0, decay - 2 - 3 x max(0, min Delta - 3))      (max(0, min Delta - 3) = min Delta - 3 + K)
//   u2 = max(0, own activity - 10),  u3 = max(0, peer activity - 10)
// The 2 dB of u1 keep ordinary decays out; the last term keeps the decay from
// counting while this microphone still dominates every peer by more than
// 3 dB, so the end of a syllable of the only talker does not close it. Once a
// peer is level with it, the decay counts at once, which closes the
// microphone whose talker has stopped within a few tens of milliseconds.
//
// Recurrent cell 0 carries the decision D = min Delta + 3 - u1 as
// tanh(D): candidate weights +1 on u0 and -1 on u1, bias -40, so D = u0 - 40 - u1. Its update gate,
// bias +8 and -1.5 per dB of activity (u2 + u3), lets the cell follow D while
// anybody is active and holds it (sigmoid(8), a memory of seconds) when
// nobody is: the last open microphone stays open through a pause and the
// others stay closed. Every other cell gets an update-gate bias of +8 and no
// input, so it holds its reset value of 0.
//
// Output: score = 3 x h0 - 0.5. Against the decision's thresholds (open above
// 0, stay open above -1.5, close fast below -2.5) a microphone opens when it
// is within 2.8 dB of dominating every peer, starts closing below -3.35 dB
// and closes fast below -3.8 dB; two talkers of about equal level keep both
// microphones open and share the level. At h0 = 0 (a new group, nobody
// talking yet) the score -0.5 keeps an open microphone open and a closed one
// closed.

#include "tools/tables/AutomixTable.h"

#include "dsp/ConstantTableLayout.h"

#include <cstddef>

namespace quillane::tables
{
namespace
{
constexpr std::size_t width = automixMaxWidth;
constexpr std::size_t encoderWidth = automixEncoderWidth;
constexpr std::size_t embeddingWidth = automixEmbeddingWidth;
constexpr std::size_t peerFeatures = 27;
constexpr std::size_t ownFeatures = 24;
constexpr std::size_t globalInputs = 2 * embeddingWidth + ownFeatures;

// Peer features.
constexpr std::size_t broadbandDifference = 8;
constexpr std::size_t aboveLow = 17;
constexpr std::size_t belowHigh = 18;
constexpr std::size_t peerAboveFloor = 22;
// Own features.
constexpr std::size_t ownAboveFloor = 16;
constexpr std::size_t fast20AboveSlow = 20;
constexpr std::size_t fastAboveSlow = 21;

// Global inputs: the max pool, the mean pool, then the own features.
constexpr std::size_t pooledMax(std::size_t e) { return e; }
constexpr std::size_t ownInput(std::size_t o) { return 2 * embeddingWidth + o; }

// Pooled channels.
constexpr std::size_t headroomChannel = 0; // 40 - Delta
constexpr std::size_t levelChannel = 1;    // max(0, 3 - Delta)
constexpr std::size_t activityChannel = 2; // peer activity beyond 10 dB

constexpr float marginDb = 3.0f;
constexpr float decayAllowanceDb = 2.0f;
constexpr float dominanceGuard = 3.0f;
constexpr float activityDb = 10.0f;
constexpr float holdingGateBias = 8.0f;
constexpr float activityGatePerDb = 1.5f;
constexpr float scoreWeight = 3.0f;
constexpr float scoreBias = -0.5f;
constexpr float headroomDb = 40.0f;

struct Dense
{
    Dense(std::size_t rowCount, std::size_t inputCount)
        : rows(rowCount), inputs(inputCount), weights(rowCount * inputCount, 0.0f), biases(rowCount, 0.0f)
    {
    }

    void set(std::size_t row, std::size_t input, float weight) { weights[row * inputs + input] = weight; }

    void appendTo(std::vector<float>& out) const
    {
        out.insert(out.end(), weights.begin(), weights.end());
        out.insert(out.end(), biases.begin(), biases.end());
    }

    std::size_t rows;
    std::size_t inputs;
    std::vector<float> weights;
    std::vector<float> biases;
};

// Delta of one peer, as weights on its features: 5 f8 + 2.5 f17 - 2.5 f18.
void setDominance(Dense& layer, std::size_t row, float sign)
{
    layer.set(row, broadbandDifference, sign * 5.0f);
    layer.set(row, aboveLow, sign * 2.5f);
    layer.set(row, belowHigh, sign * -2.5f);
}
} // namespace

std::vector<float> automixTable()
{
    std::vector<float> t7 { static_cast<float>(automixMaxWidth), static_cast<float>(automixEncoderWidth),
                            static_cast<float>(automixEmbeddingWidth) };

    Dense encoder(encoderWidth, peerFeatures);
    setDominance(encoder, headroomChannel, -1.0f);
    encoder.biases[headroomChannel] = headroomDb;
    setDominance(encoder, levelChannel, -1.0f);
    encoder.biases[levelChannel] = dominanceGuard;
    encoder.set(activityChannel, peerAboveFloor, 20.0f);
    encoder.biases[activityChannel] = -activityDb;
    encoder.appendTo(t7);

    Dense embedding(embeddingWidth, encoderWidth);
    for (std::size_t c : { headroomChannel, levelChannel, activityChannel })
        embedding.set(c, c, 1.0f);
    embedding.appendTo(t7);

    // min Delta = 40 - pooled headroom.
    Dense global(width, globalInputs);
    global.set(0, pooledMax(headroomChannel), -1.0f);
    global.biases[0] = headroomDb + marginDb + headroomDb;
    // decay - 2 - 3 (min Delta - 3 + K).
    global.set(1, ownInput(fastAboveSlow), 10.0f);
    global.set(1, ownInput(fast20AboveSlow), -10.0f);
    global.set(1, pooledMax(headroomChannel), dominanceGuard);
    global.set(1, pooledMax(levelChannel), -dominanceGuard);
    global.biases[1] = -decayAllowanceDb - dominanceGuard * (headroomDb - dominanceGuard);
    global.set(2, ownInput(ownAboveFloor), 10.0f);
    global.biases[2] = -activityDb;
    global.set(3, pooledMax(activityChannel), 1.0f);
    global.appendTo(t7);

    // Recurrent input weights, gates reset, update, candidate, each H x H.
    std::vector<float> inputWeights(3 * width * width, 0.0f);
    const auto gateWeight = [&](std::size_t gate, std::size_t cell, std::size_t input) -> float& {
        return inputWeights[(gate * width + cell) * width + input];
    };
    gateWeight(1, 0, 2) = -activityGatePerDb;
    gateWeight(1, 0, 3) = -activityGatePerDb;
    gateWeight(2, 0, 0) = 1.0f;
    gateWeight(2, 0, 1) = -1.0f;
    t7.insert(t7.end(), inputWeights.begin(), inputWeights.end());
    t7.insert(t7.end(), 3 * width * width, 0.0f); // recurrent weights

    // Input biases: reset gate 0, update gate holding, candidate offset.
    t7.insert(t7.end(), width, 0.0f);
    t7.insert(t7.end(), width, holdingGateBias);
    t7.push_back(-headroomDb); // candidate of cell 0: u0 - 40 - u1
    t7.insert(t7.end(), width - 1, 0.0f);
    t7.insert(t7.end(), 3 * width, 0.0f); // recurrent biases

    t7.push_back(scoreWeight);
    t7.insert(t7.end(), width - 1, 0.0f);
    t7.push_back(scoreBias);
    return t7;
}
} // namespace quillane::tables
