// quillane_mask_probe: one run of the C++ mask network on given weights, so a
// trained export can be checked against the framework it was trained in.
//
//   quillane_mask_probe <hidden-size> <tensors.f32> <features.f32> <gains.f32>
//
// tensors.f32 holds the 14 tensors unscrambled in storage order (the form the
// table generator's --raw takes); features.f32 any number of steps of 296
// floats, run in order from a zero state; gains.f32 receives 96 floats per step.
// The network runs its float products, the reference the export must match
// (the 8-bit compute form is checked against them in the mask tests).

#include "mask/MaskModel.h"
#include "mask/MaskNetwork.h"
#include "mask/MaskPrecision.h"
#include "tools/maskgen/MaskTensorSet.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
std::vector<float> readFloats(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::vector<float> values(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    return values;
}
} // namespace

int main(int argc, char** argv)
{
    using namespace quillane;
    try
    {
        if (argc != 5)
        {
            std::fprintf(stderr, "usage: %s <hidden-size> <tensors.f32> <features.f32> <gains.f32>\n", argv[0]);
            return 2;
        }
        const int hidden = std::stoi(argv[1]);
        if (hidden < 16 || hidden % 16 != 0)
            throw std::runtime_error("the hidden size must be a positive multiple of 16");
        const auto words = readFloats(argv[2]);
        maskgen::MaskTensorSet tensors(hidden);
        if (words.size() != tensors.words().size())
            throw std::runtime_error("the tensor file does not fit the hidden size");
        std::copy(words.begin(), words.end(), tensors.words().begin());
        constexpr std::uint64_t seed = 0x5eed;
        const auto stored = maskgen::scrambleTable(tensors, seed);
        MaskModel model(hidden, stored, seed);
        setMaskPrecisionForTest(MaskPrecision::float32);
        MaskNetwork network;
        if (!model.ensureLoaded() || !network.bind(model))
            throw std::runtime_error("the model does not load");

        const auto features = readFloats(argv[3]);
        std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
        for (std::size_t start = 0; start + maskFeatureCount <= features.size(); start += maskFeatureCount)
        {
            MaskFeatures step {};
            std::copy_n(features.begin() + static_cast<std::ptrdiff_t>(start), maskFeatureCount, step.begin());
            MaskGains gains {};
            network.forward(step, gains);
            out.write(reinterpret_cast<const char*>(gains.data()), static_cast<std::streamsize>(sizeof(gains)));
        }
        return out ? 0 : 1;
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "quillane_mask_probe: %s\n", error.what());
        return 1;
    }
}
