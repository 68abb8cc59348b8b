// quillane_mask_generator: writes the four stored mask tables.
//
//   quillane_mask_generator <output-dir> [--raw <model>=<file>]...
//
// For each model (live, refine, lookahead, ensemble) it writes
// <output-dir>/<model>_mask.bin: the 14 tensors of the hand-built voice mask
// (VoiceMaskConstruction, see README.md), scrambled with the model's
// keystream. --raw takes that model's tensors from a file instead: the
// unscrambled tensors in storage order as little-endian floats (for example
// trained weights), which are checked for size and finiteness and scrambled
// the same way.

#include "mask/MaskLayout.h"
#include "tools/maskgen/MaskTensorSet.h"
#include "tools/maskgen/VoiceMaskConstruction.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace
{
using namespace quillane;
using namespace quillane::maskgen;

MaskTensorSet readRawTensors(const MaskModelShape& shape, const std::filesystem::path& file)
{
    MaskTensorSet tensors(shape.hiddenSize);
    // A view into the tensors, so the read below fills them directly, with no second buffer.
    auto words = tensors.words();
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + file.string());
    in.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(words.size_bytes()));
    // The count catches a file that is too short, and the peek one that is too long. A model of
    // 1000 floats needs exactly 4000 bytes: 3999 fails the first test and 4001 the second.
    if (in.gcount() != static_cast<std::streamsize>(words.size_bytes()) || in.peek() != std::char_traits<char>::eof())
        throw std::runtime_error(file.string() + " does not hold exactly " + std::to_string(words.size())
                                 + " floats for the " + std::string(shape.name) + " model");
    return tensors;
}

// Applied to built and raw tensors alike before their table is written, so a bad weight stops the
// run instead of reaching a stored file.
void check(const MaskTensorSet& tensors, const MaskModelShape& shape)
{
    for (float value : tensors.words())
        if (!std::isfinite(value))
            throw std::runtime_error(std::string(shape.name) + ": non-finite weight");
    // Features are divided by these values, so zero is refused as well as negatives.
    for (float divisor : tensors.tensor(MaskTensor::inputStd))
        if (!(divisor > 0.0f))
            throw std::runtime_error(std::string(shape.name) + ": feature divisor not positive");
}

void writeTable(const std::filesystem::path& path, const std::vector<std::byte>& stored)
{
    // The data goes to a sibling file first and is renamed when complete. A failed write therefore
    // leaves an existing table untouched, and being in the same directory keeps the rename within
    // one file system.
    const auto temporary = std::filesystem::path(path.string() + ".part");
    {
        // The inner block closes the stream before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
        if (!out)
            throw std::runtime_error("cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, path);
}
} // namespace

int main(int argc, char** argv)
{
    try
    {
        if (argc < 2)
        {
            std::fprintf(stderr, "usage: %s <output-dir> [--raw <model>=<file>]...\n", argv[0]);
            // Status 2 is kept for a missing output directory argument; errors thrown later end in
            // the handler below with 1.
            return 2;
        }
        const std::filesystem::path outputDir = argv[1];
        std::map<std::string, std::filesystem::path> rawFiles;
        for (int a = 2; a < argc; ++a)
        {
            const std::string option = argv[a];
            if (option != "--raw" || a + 1 >= argc)
                throw std::runtime_error("unknown option " + option);
            const std::string value = argv[++a];
            // The first equals sign splits the pair, so the path may contain more: live=a=b.bin
            // names model live and file a=b.bin.
            const auto equals = value.find('=');
            if (equals == std::string::npos)
                throw std::runtime_error("--raw needs <model>=<file>");
            // A repeated model replaces its earlier file.
            rawFiles[value.substr(0, equals)] = value.substr(equals + 1);
        }

        // Names are checked before the output directory is created, so a misspelt model ends the
        // run with nothing written.
        for (const auto& [name, file] : rawFiles)
        {
            bool known = false;
            for (const auto& shape : maskModelShapes)
                known = known || shape.name == name;
            if (!known)
                throw std::runtime_error("no model named " + name);
        }

        std::filesystem::create_directories(outputDir);
        // Models are finished one at a time. If the third fails, the first two tables have already
        // been replaced and the rest keep their old contents.
        for (int k = 0; k < maskModelKindCount; ++k)
        {
            const auto kind = static_cast<MaskModelKind>(k);
            const MaskModelShape& shape = maskModelShape(kind);
            const std::string name(shape.name);
            const auto raw = rawFiles.find(name);
            const MaskTensorSet tensors =
                raw != rawFiles.end() ? readRawTensors(shape, raw->second) : buildShippedModel(kind);
            check(tensors, shape);
            writeTable(outputDir / (name + "_mask.bin"), scrambleTable(tensors, shape.scrambleSeed));
        }
        return 0;
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "quillane_mask_generator: %s\n", error.what());
        return 1;
    }
}
