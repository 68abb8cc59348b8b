// quillane_feature_dump: the training data of the voice mask, measured by the
// engine itself.
//
//   quillane_feature_dump <pairs.txt> <output.qmfd> [--ensemble]
//
// Each line of pairs.txt names a clean and a degraded signal (raw little-endian
// floats, mono, 48 kHz; anything after the two names is ignored). For each pair
// the engine, prepared with the plug-in's default settings (Live, or Ensemble),
// runs over the degraded signal; the file gets one sequence per pair: per model
// step the 296 mask features and the 32 ideal band gains (MaskTrainingDump.h).

#include "engine/SettingsBuilder.h"
#include "tools/featuredump/MaskTrainingDump.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
std::vector<float> readRawFloats(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    if (bytes % sizeof(float) != 0)
        throw std::runtime_error(path + " is not a whole number of floats");
    std::vector<float> samples(bytes / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(bytes));
    return samples;
}
} // namespace

int main(int argc, char** argv)
{
    using namespace quillane;
    try
    {
        if (argc < 3 || argc > 4 || (argc == 4 && std::string(argv[3]) != "--ensemble"))
        {
            std::fprintf(stderr, "usage: %s <pairs.txt> <output.qmfd> [--ensemble]\n", argv[0]);
            return 2;
        }
        auto engine = std::make_unique<VoiceEngine>();
        ParameterValues values;
        values.group = argc == 4 ? 1.0f : 0.0f;
        EngineSettings built;
        buildEngineSettings(built, values, 0);
        pushEngineSettings(*engine, built);
        engine->prepare(48000.0);

        std::ifstream list(argv[1]);
        if (!list)
            throw std::runtime_error(std::string("cannot open ") + argv[1]);
        const std::string output = argv[2];
        const std::string partial = output + ".part";
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        featuredump::writeDumpHeader(out);
        std::string line;
        int pairs = 0;
        while (std::getline(list, line))
        {
            std::istringstream fields(line);
            std::string cleanPath, degradedPath;
            if (!(fields >> cleanPath >> degradedPath))
                continue;
            const auto clean = readRawFloats(cleanPath);
            const auto degraded = readRawFloats(degradedPath);
            featuredump::writeDumpSequence(out, featuredump::dumpPair(*engine, clean, degraded));
            ++pairs;
        }
        out.close();
        if (!out)
            throw std::runtime_error("cannot write " + partial);
        if (std::rename(partial.c_str(), output.c_str()) != 0)
            throw std::runtime_error("cannot rename " + partial);
        std::printf("%d pairs\n", pairs);
        return 0;
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "quillane_feature_dump: %s\n", error.what());
        return 1;
    }
}
