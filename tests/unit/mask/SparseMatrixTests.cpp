// The sparse compute form: it lists exactly the nonzero weights, its product
// follows the double-precision dense one, a non-finite weight or input
// reaches the rows it should, and it is taken only where nearly every weight
// is zero.

#include "mask/SparseMatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace quillane
{
namespace
{
struct Storage
{
    explicit Storage(std::size_t bytes) : block(static_cast<std::byte*>(std::aligned_alloc(64, bytes))) {}
    ~Storage() { std::free(block); }
    std::byte* block;
};

// A matrix with the given share of nonzero weights, a row of zeros among them.
std::vector<float> sparseWeights(std::size_t rows, std::size_t columns, double share, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    std::bernoulli_distribution nonzero(share);
    std::vector<float> w(rows * columns, 0.0f);
    for (std::size_t r = 1; r < rows; ++r)
        for (std::size_t c = 0; c < columns; ++c)
            if (nonzero(random))
                w[r * columns + c] = value(random);
    return w;
}

std::vector<float> product(const std::vector<float>& w, const std::vector<float>& bias, const std::vector<float>& x)
{
    const std::size_t rows = bias.size();
    const std::size_t columns = x.size();
    const std::size_t bytes = sparseMatrixBytes(rows, countNonzeroWeights(w.data(), rows, columns));
    Storage storage(bytes);
    const SparseMatrix matrix = buildSparseMatrix(w.data(), rows, columns, storage.block);
    EXPECT_EQ(matrix.nonzeros(), countNonzeroWeights(w.data(), rows, columns));
    std::vector<float> out(rows, -123.0f);
    sparseProduct(matrix, bias.data(), x.data(), out.data());
    return out;
}
} // namespace

TEST(SparseMatrix, ProductFollowsTheDoublePrecisionDenseProduct)
{
    struct Shape
    {
        std::size_t rows, columns;
        double share;
    };
    // Hand-built-like densities, a single column, and a matrix of zeros.
    const Shape shapes[] = { { 768, 256, 0.003 }, { 96, 512, 0.01 }, { 256, 296, 0.004 }, { 16, 1, 0.5 }, { 48, 64, 0.0 } };
    unsigned seed = 1;
    for (const Shape& shape : shapes)
    {
        SCOPED_TRACE(testing::Message() << shape.rows << " x " << shape.columns);
        const auto w = sparseWeights(shape.rows, shape.columns, shape.share, seed++);
        std::mt19937 random(seed++);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        std::vector<float> bias(shape.rows), x(shape.columns);
        for (float& v : bias)
            v = value(random);
        for (float& v : x)
            v = value(random);
        const auto out = product(w, bias, x);
        for (std::size_t r = 0; r < shape.rows; ++r)
        {
            double expected = bias[r];
            for (std::size_t c = 0; c < shape.columns; ++c)
                expected += double(w[r * shape.columns + c]) * x[c];
            EXPECT_NEAR(out[r], expected, 1e-5) << "row " << r;
        }
    }
}

TEST(SparseMatrix, NonFiniteValuesReachOnlyTheRowsThatWeighThem)
{
    constexpr std::size_t rows = 4, columns = 8;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> w(rows * columns, 0.0f);
    w[0 * columns + 2] = nan; // a NaN weight makes its row NaN
    w[1 * columns + 3] = inf; // an infinite weight on a finite input: infinite
    w[2 * columns + 5] = 2.0f; // reads the NaN input below
    w[3 * columns + 1] = 0.5f; // reads only finite input
    const std::vector<float> bias { 0.0f, 1.0f, 2.0f, 3.0f };
    std::vector<float> x(columns, 1.0f);
    x[5] = nan;
    x[7] = inf; // no row weighs this one
    const auto out = product(w, bias, x);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], inf);
    EXPECT_TRUE(std::isnan(out[2]));
    EXPECT_EQ(out[3], 3.5f);
}

TEST(SparseMatrix, IsTakenOnlyWhereNearlyEveryWeightIsZero)
{
    struct Case
    {
        std::size_t nonzeros, rows, columns;
        bool pays;
    };
    const Case cases[] = {
        { 0, 768, 256, true },       // all zeros
        { 6144, 768, 256, true },    // one weight in 32
        { 6145, 768, 256, false },
        { 442368, 1152, 384, false }, // a dense trained matrix
        { 0, 0, 256, false },
        { 0, 16, 0, false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(sparseFormPays(c.nonzeros, c.rows, c.columns), c.pays)
            << c.nonzeros << " of " << c.rows << " x " << c.columns;
}
} // namespace quillane
