// Expected values were computed with numpy 1.24 and Python 3.11 and pasted as literals.
#include "core/numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qv {
namespace {

// NaN compares unequal even to itself, so a NaN result is checked with std::isnan and not with
// EXPECT_EQ.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(Rounding, RintRoundsHalfToEven) {
    struct Case { double x, expected; };
    // 0.5, 1.5 and 2.5 are exact ties and go to 0, 2 and 2. The others catch the shortcut floor(x
    // + 0.5): for 0.49999999999999994 the sum rounds up to 1.0, and for 4503599627370497, which is
    // 2^52 + 1, it rounds to the next even integer.
    const Case cases[] = {
        {0.5, 0.0}, {1.5, 2.0}, {2.5, 2.0}, {-0.5, -0.0}, {-1.5, -2.0}, {-2.5, -2.0}, {-7.5, -8.0},
        {0.49999999999999994, 0.0}, {2.4999999999999996, 2.0}, {3.5000000000000004, 4.0},
        {4503599627370497.0, 4503599627370497.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rint(c.x), c.expected) << "rint(" << c.x << ")";
        // -0.0 == 0.0 holds, so EXPECT_EQ alone would accept a lost sign; rint(-0.5) has to be
        // negative zero.
        EXPECT_EQ(std::signbit(rint(c.x)), std::signbit(c.expected)) << "sign of rint(" << c.x << ")";
        EXPECT_EQ(rint_index(c.x), static_cast<std::int64_t>(c.expected)) << "index of " << c.x;
    }
    EXPECT_TRUE(std::isnan(rint(NaN)));
    EXPECT_EQ(rint(-INFINITY), -INFINITY);
}

TEST(Rounding, TruncationAndFloorDifferBelowZero) {
    struct Case { double x; std::int64_t trunc, floor; };
    // The two conversions part for negative fractions: -2.7 truncates to -2 but floors to -3. Even
    // -1e-300 floors to -1, and 2.9999999999999996, just below 3, must not be pulled up to 3 by
    // either.
    const Case cases[] = {
        {2.7, 2, 2}, {-2.7, -2, -3}, {-0.5, 0, -1}, {-0.0, 0, 0}, {3.0, 3, 3}, {-3.0, -3, -3},
        {2.9999999999999996, 2, 2}, {-1e-300, 0, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trunc_int(c.x), c.trunc) << "int(" << c.x << ")";
        EXPECT_EQ(floor_int(c.x), c.floor) << "floor(" << c.x << ")";
    }
}

TEST(Rounding, PyRoundRoundsTheBinaryValue) {
    struct Case { double x; int ndigits; double expected; };
    // The decision rests on the exact value of the double, not on its printed digits. 0.375 is
    // exact in binary, so at two digits it is a true tie between 0.37 and 0.38 and goes to the
    // even 8. Negative digits round to tens and hundreds: 1250 is 12.5 hundreds and goes to 12,
    // 1350 is 13.5 and goes to 14, and 50 is half a hundred and goes to 0.
    const Case cases[] = {
        {0.35, 1, 0.3},       // 0.35 is stored just below the tie
        {2.675, 2, 2.67},     // likewise
        {0.125, 2, 0.12},     // an exact tie goes to even
        {0.375, 2, 0.38},
        {2.5, 0, 2.0},        {3.5, 0, 4.0},
        {-0.25, 1, -0.2},     {-0.04, 1, -0.0},
        {1.0005, 3, 1.0},
        {0.30000000000000004, 15, 0.3}, {0.30000000000000004, 16, 0.3},
        {5.5e-05, 4, 0.0001}, {1e20, 2, 1e20},
        {1234.5, -1, 1230.0}, {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0},
        {60.0, -2, 100.0},    {50.0, -2, 0.0},  {49.0, -2, 0.0}, {-60.0, -2, -100.0},
        {123.456, -5, 0.0},
    };
    for (const auto& c : cases) {
        const double got = py_round(c.x, c.ndigits);
        EXPECT_EQ(got, c.expected) << "round(" << c.x << ", " << c.ndigits << ")";
        // A negative value that rounds away keeps its sign: -0.04 at one digit is -0.0, which the
        // comparison above cannot tell from 0.0.
        EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << "sign of round(" << c.x << ", " << c.ndigits << ")";
    }
    EXPECT_TRUE(std::isnan(py_round(NaN, 1)));
    EXPECT_EQ(py_round(INFINITY, 1), INFINITY);
}

// numpy multiplies by the power of ten, rounds that product half to even and divides again, so an
// error in the product can create a tie the stored value does not have. py_round runs on the same
// inputs to pin down where the two must differ.
TEST(Rounding, NpRoundRoundsTheScaledProduct) {
    struct Case { double x; int decimals; double numpy, python; };
    // 0.15 is stored just below 0.15, so Python gives 0.1, but 0.15 * 10 comes out as 1.5 and
    // numpy rounds it to 2, giving 0.2. In the other direction 5e-05 is stored just above the tie,
    // so Python gives 0.0001, while the product 0.5 goes to the even 0.
    const Case cases[] = {
        {2.675, 2, 2.68, 2.67},  // 2.675 * 100 is 267.5 exactly, which goes to even
        {0.15, 1, 0.2, 0.1},
        {5e-05, 4, 0.0, 0.0001},
        {-5e-05, 4, -0.0, -0.0001},
        {0.125, 2, 0.12, 0.12},
        {1.00005, 4, 1.0001, 1.0001}, {0.99996, 4, 1.0, 1.0}, {1.00006, 4, 1.0001, 1.0001},
        {-2.5, 0, -2.0, -2.0},
        {1250.0, -2, 1200.0, 1200.0}, {1350.0, -2, 1400.0, 1400.0},
        {1e300, 4, 1e300, 1e300},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(np_round(c.x, c.decimals), c.numpy) << "np.round(" << c.x << ", " << c.decimals << ")";
        EXPECT_EQ(std::signbit(np_round(c.x, c.decimals)), std::signbit(c.numpy)) << c.x;
        EXPECT_EQ(py_round(c.x, c.decimals), c.python) << "round(" << c.x << ", " << c.decimals << ")";
    }
}

TEST(Rounding, SingleLevelIsTheLevelAFloat32ComparisonUses) {
    // 0.1f widened to double is about 0.1000000015, slightly above the double 0.1. A float pixel
    // of 0.1f would therefore count as above a level of 0.1, though it equals the level once that
    // is rounded to single precision too.
    EXPECT_EQ(single_level(0.1), static_cast<double>(0.1f));
    EXPECT_EQ(single_level(1e300), 1e300) << "beyond single precision the level stays as it is";
}

TEST(Statistics, PercentileInterpolatesLinearly) {
    // Both samples are out of order on purpose, since a percentile is defined on the sorted
    // values.
    const std::vector<double> four = {4.0, 1.0, 3.0, 2.0};
    const std::vector<double> ct = {-1000.0, 40.0, 1500.0, 500.0, 2600.0, -3.25, 0.1, 77.7, 1700.0};
    struct Case { const std::vector<double>* values; double q, expected; };
    // The position in the sorted sample is q / 100 * (n - 1). For four values and q = 25 that is
    // 0.75, so the result lies three quarters of the way from 1 to 2, at 1.75. For the nine ct
    // values q = 12.5 falls exactly on index 1, which is -3.25, and q = 1 on 0.08, giving -1000 +
    // 0.08 * 996.75 = -920.26.
    const Case cases[] = {
        {&four, 0, 1.0}, {&four, 25, 1.75}, {&four, 50, 2.5}, {&four, 75, 3.25}, {&four, 100, 4.0},
        {&four, 10, 1.3}, {&four, 33.3, 1.9989999999999999}, {&four, 99.5, 3.985},
        {&ct, 1, -920.26}, {&ct, 99.5, 2564.0}, {&ct, 50, 77.7}, {&ct, 12.5, -3.25}, {&ct, 87.5, 1700.0},
        {&ct, 0.7, -944.182},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percentile(*c.values, c.q), c.expected) << "percentile " << c.q;

    // The ranks are not ascending, so this also fixes that results come back in the order of the
    // request.
    const std::vector<double> qs = {1, 99.5, 50};
    EXPECT_EQ(percentiles(ct, qs), (std::vector<double>{-920.26, 2564.0, 77.7}));
}

TEST(Statistics, PercentilesOfAShuffledSampleWithRepeats) {
    // 1001 values in scrambled order, the first four repeated at the end.
    std::vector<double> values;
    // 997 is prime and does not divide 7919, so the first 997 steps visit each remainder once.
    // Remainder 0 comes twice, at i = 0 and i = 997, which is why the 0.05th percentile, at
    // position 0.5 between the two smallest values, is exactly -20.
    for (int i = 0; i < 1001; ++i) values.push_back((i * 7919 % 997) / 7.0 - 20);
    const std::vector<double> qs = {1, 99.5, 12.345, 87.65, 100, 0.05};
    EXPECT_EQ(percentiles(values, qs), (std::vector<double>{-18.714285714285715, 121.57142857142858, -2.507142857142857,
                                                            104.92857142857143, 122.28571428571428, -20.0}));
    EXPECT_EQ(percentile(values, 12.345), -2.507142857142857);
    EXPECT_EQ(median(values), 51.28571428571429);
    // Dropping one value leaves an even count of 1000, so the median changes from the single
    // middle value, 499 / 7 - 20, to the mean of the middle pair, 498.5 / 7 - 20.
    values.pop_back();
    EXPECT_EQ(median(values), 51.214285714285715);
}

TEST(Statistics, PercentileMeasuresUpperHalfFromTheUpperValue) {
    // a + (b - a) * t would give 0.2242; numpy computes b - (b - a) * (1 - t) for t >= 0.5.
    const std::vector<double> values = {0.1, 0.238};
    EXPECT_EQ(percentile(values, 90), 0.22419999999999998);
}

TEST(Statistics, PercentileOfNothingOrNaNIsNaNAndRangeIsChecked) {
    EXPECT_TRUE(std::isnan(percentile(std::vector<double>{}, 50)));
    // The NaN poisons the result wherever it stands in the sample, even for a low rank such as 10.
    // It has no place in a sorted order, so no rank could be trusted beside it.
    EXPECT_TRUE(std::isnan(percentile(std::vector<double>{1.0, NaN, 2.0}, 10)));
    EXPECT_TRUE(std::isnan(median(std::vector<double>{1.0, NaN})));
    // The bounds 0 and 100 themselves are valid ranks, as the tables of this group use them;
    // values beyond either end throw.
    EXPECT_THROW(percentile(std::vector<double>{1.0}, 100.5), std::invalid_argument);
    EXPECT_THROW(percentile(std::vector<double>{1.0}, -1), std::invalid_argument);
}

TEST(Statistics, PercentilesOfCountsEqualThoseOfTheSampleWrittenOut) {
    // Samples of whole numbers as a loader counts them: counts[i] voxels of value first + i.
    struct Case {
        double first;
        std::vector<std::uint64_t> counts;
    };
    std::vector<std::uint64_t> spread(4001);
    // Neither factor is a multiple of its modulus, so bins at multiples of 13 or of 7 are empty
    // and the others hold 1 to 6 voxels. The gaps make the search for a rank step over empty bins.
    for (std::size_t i = 0; i < spread.size(); ++i) spread[i] = (i * 7919) % 13 == 0 ? 0 : (i * 104729) % 7;
    const Case cases[] = {
        {-1024, spread},              // a CT's range with gaps and repeats
        {5, {1}},                     // one value
        {-3, {0, 2, 0, 0, 1}},        // two equal values then a far one
        {0, {0, 0, 9}},               // all alike behind empty bins
        {-32768, std::vector<std::uint64_t>(65536, 1)},  // every 16-bit value once
    };
    // Ranks 0 and 100 must land on the first and last filled bins, not on the ends of the array:
    // counts {0, 0, 9} from 0 give 2 for every rank. For {0, 2, 0, 0, 1} from -3 the sample is -2,
    // -2, 1, and rank 99.5 interpolates across the two empty bins to 0.97.
    const std::vector<double> qs = {1, 99.5, 0, 100, 50, 12.345};
    for (const auto& c : cases) {
        std::vector<double> written;
        for (std::size_t i = 0; i < c.counts.size(); ++i)
            for (std::uint64_t k = 0; k < c.counts[i]; ++k) written.push_back(c.first + static_cast<double>(i));
        // The comparison is exact, so the counted form must use the same interpolation arithmetic
        // as percentiles, which the tests above tie to literals.
        EXPECT_EQ(percentiles_of_counts(c.counts, c.first, qs), percentiles(written, qs))
            << written.size() << " values from " << c.first;
    }
    // Bins that are all zero describe an empty sample, which gives NaN just as an empty vector
    // does.
    EXPECT_TRUE(std::isnan(percentiles_of_counts(std::vector<std::uint64_t>(3, 0), 0, qs)[0]));
    EXPECT_THROW(percentiles_of_counts(std::vector<std::uint64_t>{1}, 0, std::vector<double>{101}), std::invalid_argument);
}

TEST(Statistics, MedianAveragesTheMiddlePair) {
    struct Case { std::vector<double> values; double expected; };
    const Case cases[] = {
        {{3.0, 1.0, 2.0}, 2.0},
        {{4.0, 1.0, 3.0, 2.0}, 2.5},
        // (a + b) / 2, not the percentile lerp, which gives -50.540000000000006 here.
        {{-94.2, -6.88}, -50.54},
    };
    for (const auto& c : cases) EXPECT_EQ(median(c.values), c.expected);
}

TEST(Statistics, MeanAndStdSumPairwiseAsNumpy) {
    // 7919 shares no factor with 1000, so 1000 values contain each remainder once in scrambled
    // order. The sizes reach different parts of numpy's pairwise sum: 5 is a plain loop, 37 uses
    // eight running sums plus a remainder, and 1000 is split recursively.
    auto sample = [](int n) {
        std::vector<double> v;
        for (int i = 0; i < n; ++i) v.push_back((i * 7919 % 1000) / 7.0 + 0.1);
        return v;
    };
    // A left-to-right sum gives 71.45714285714263 for the 1000 values.
    EXPECT_EQ(sum(sample(1000)), 71457.14285714286);
    EXPECT_EQ(sum(sample(5)), 456.21428571428567);
    EXPECT_EQ(mean(sample(1000)), 71.45714285714286);
    // The divisor is n, not n - 1; the latter would give about 41.26 here.
    EXPECT_EQ(std_pop(sample(1000)), 41.239284322458495);
    EXPECT_EQ(mean(sample(37)), 69.8065637065637);
    EXPECT_EQ(std_pop(sample(37)), 41.20489405311262);
    EXPECT_TRUE(std::isnan(mean(std::vector<double>{})));
}

TEST(Statistics, SingleFloatSumKeepsNumpysPairwiseOrder) {
    std::vector<float> v;
    // 130 values are just more than numpy's block of 128, so the sum is split into 64 and 66
    // values. The order shows in the last digits of a float, so changing the split or adding in
    // double breaks the match.
    for (int i = 0; i < 130; ++i) v.push_back(static_cast<float>((i * 7919 % 1000) / 7.0 + 0.1));
    // Left to right gives 9272.287109375; the first value plus a pairwise sum of the rest
    // 9272.28515625.
    EXPECT_EQ(sum_f32(v), 9272.2861328125f);
    EXPECT_EQ(sum_f32(std::vector<float>{}), 0.0f);
}

TEST(Statistics, HistogramUsesNumpyEdges) {
    struct Case {
        std::vector<double> values;
        int bins;
        bool ranged;
        double lo, hi;
        std::vector<std::int64_t> counts;
        std::vector<double> edges;
    };
    // Bins are half open except the last, which includes its upper edge: with edges 1, 2, 3, 4 the
    // three 3s and the 4 share the last bin. The lo and hi fields count only when ranged is true
    // and are placeholders otherwise.
    const Case cases[] = {
        // the maximum lands in the closed last bin
        {{1, 2, 2, 3, 3, 3, 4}, 3, false, 0, 0, {1, 2, 4}, {1.0, 2.0, 3.0, 4.0}},
        // equal minimum and maximum widen by 0.5 each way
        {{5, 5, 5}, 4, false, 0, 0, {0, 0, 3, 0}, {4.5, 4.75, 5.0, 5.25, 5.5}},
        // nothing to count: the range (0, 1)
        {{}, 2, false, 0, 0, {0, 0}, {0.0, 0.5, 1.0}},
        // values outside an explicit range are dropped, the upper end kept
        {{0.0, 0.5, 1.0, 1.5, 2.0, -1.0, 2.5}, 4, true, 0, 2, {1, 1, 1, 2}, {0.0, 0.5, 1.0, 1.5, 2.0}},
        // 5.7 is edge 1, though (5.7 - 4.4) * 5 / 6.5 truncates to 0
        {{5.7}, 5, true, 4.4, 10.9, {0, 1, 0, 0, 0}, {4.4, 5.7, 7.0, 8.3, 9.600000000000001, 10.9}},
        {{-1000.0, 40.0, 1500.0, 500.0, 2600.0, -3.25, 0.1, 77.7, 1700.0}, 5, false, 0, 0, {1, 4, 1, 2, 1},
         {-1000.0, -280.0, 440.0, 1160.0, 1880.0, 2600.0}},
    };
    for (const auto& c : cases) {
        // Without a range the edges come from the minimum and maximum of the values, so each case
        // picks the overload that matches its ranged flag.
        const Histogram h = c.ranged ? histogram(c.values, c.bins, c.lo, c.hi) : histogram(c.values, c.bins);
        EXPECT_EQ(h.counts, c.counts);
        EXPECT_EQ(h.edges, c.edges);
    }
    // A NaN leaves no usable minimum and maximum to build edges from, and a range whose lower end
    // exceeds its upper end is refused as well.
    EXPECT_THROW(histogram(std::vector<double>{1.0, NaN}, 3), std::invalid_argument);
    EXPECT_THROW(histogram(std::vector<double>{1.0}, 3, 2.0, 1.0), std::invalid_argument);
}

TEST(Interpolation, InterpHoldsTheEnds) {
    const std::vector<double> xp = {0, 1, 2}, fp = {10, 20, 40};
    const std::vector<double> x = {-1, 0, 0.5, 1, 1.5, 2, 3, 1.3};
    // Positions outside xp take the nearest end value, so -1 gives 10 and 3 gives 40 with no
    // extrapolation. Inside, 1.3 gives 20 + 0.3 * 20 = 26.
    EXPECT_EQ(interp(x, xp, fp), (std::vector<double>{10, 10, 15, 20, 30, 40, 40, 26}));

    // at a repeated abscissa numpy takes the right-hand value
    const std::vector<double> xd = {0, 1, 1, 2}, fd = {0, 5, 7, 9};
    EXPECT_EQ(interp(std::vector<double>{0.5, 1, 1.5}, xd, fd), (std::vector<double>{2.5, 7, 8}));

    const std::vector<double> one = {1.0}, seven = {7.0};
    // A single point has no interval to interpolate in, so its value holds everywhere.
    EXPECT_EQ(interp(std::vector<double>{0, 1, 2}, one, seven), (std::vector<double>{7, 7, 7}));
    EXPECT_TRUE(std::isnan(interp(NaN, xp, fp)));
}

TEST(Interpolation, GradientIsOneSidedAtTheEnds) {
    const std::vector<double> f = {1, 2, 4, 7, 11};
    // Inner points use (f[i + 1] - f[i - 1]) / 2, so index 1 gives (4 - 1) / 2 = 1.5. The ends use
    // the one difference they have: 2 - 1 and 11 - 7.
    EXPECT_EQ(gradient(f), (std::vector<double>{1.0, 1.5, 2.5, 3.5, 4.0}));
    EXPECT_EQ(gradient(f, 0.3), (std::vector<double>{3.3333333333333335, 5.0, 8.333333333333334,
                                                      11.666666666666668, 13.333333333333334}));
    // With two values both ends share the same single difference, and one value has none, so it
    // throws.
    EXPECT_EQ(gradient(std::vector<double>{3.0, 1.0}), (std::vector<double>{-2.0, -2.0}));
    EXPECT_THROW(gradient(std::vector<double>{1.0}), std::invalid_argument);
}

TEST(Sequences, LinspaceEndsExactlyAtStop) {
    struct Case { double a, b; std::size_t n; std::vector<double> expected; };
    // n counts points, not steps: five points from 0 to 1 are 0.25 apart. One point is the start
    // alone. 0.3 / 3 rounds to 0.09999999999999999, so inner values carry that error while the
    // last must still be exactly 0.3.
    const Case cases[] = {
        {0, 1, 5, {0.0, 0.25, 0.5, 0.75, 1.0}},
        {0, 1, 1, {0.0}},
        {0, 1, 0, {}},
        {1, 0, 3, {1.0, 0.5, 0.0}},
        {2.5, 2.5, 3, {2.5, 2.5, 2.5}},
        {0, 0.3, 4, {0.0, 0.09999999999999999, 0.19999999999999998, 0.3}},
        {-1.3, 2.9, 7, {-1.3, -0.6, 0.10000000000000009, 0.8, 1.5000000000000002, 2.2, 2.9}},
    };
    for (const auto& c : cases) EXPECT_EQ(linspace(c.a, c.b, c.n), c.expected) << c.a << ".." << c.b;
}

TEST(Sequences, ArangeStepsFromTheFirstTwoValues) {
    struct Case { double a, b, s; std::vector<double> expected; };
    // The stop is excluded, and a step that leads away from it gives an empty sequence. Later
    // values use the difference of the first two, not the step: -2.0 + 0.4 is -1.6, whose distance
    // from -2.0 is slightly less than 0.4, so index 5 is -4.44e-16 where -2 + 5 * 0.4 would be 0.
    const Case cases[] = {
        {0, 1, 0.1, {0.0, 0.1, 0.2, 0.30000000000000004, 0.4, 0.5, 0.6000000000000001, 0.7000000000000001, 0.8, 0.9}},
        {0, 0.3, 0.1, {0.0, 0.1, 0.2}},
        {1, 0, 1, {}},
        {0, 1, -0.1, {}},
        {0.5, 0.5, 0.1, {}},
        {10, 0, -3, {10.0, 7.0, 4.0, 1.0}},
        {0.1, 1.0, 0.3, {0.1, 0.4, 0.7000000000000001}},
        {-2.0, 2.0, 0.4,
         {-2.0, -1.6, -1.2000000000000002, -0.8000000000000003, -0.40000000000000036, -4.440892098500626e-16,
          0.39999999999999947, 0.7999999999999994, 1.1999999999999993, 1.5999999999999992}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(arange_count(c.a, c.b, c.s), c.expected.size()) << c.a << ".." << c.b << " by " << c.s;
        EXPECT_EQ(arange(c.a, c.b, c.s), c.expected) << c.a << ".." << c.b << " by " << c.s;
    }
    EXPECT_THROW(arange_count(0, 1, 0), std::invalid_argument);
}

TEST(Sequences, ConvolveSameKeepsTheLongerLength) {
    struct Case { std::vector<double> a, v, expected; };
    // The result is the middle of the full convolution, as long as the longer input. {1, 2, 3}
    // with {0, 1, 0.5} gives 0, 1, 2.5, 4, 1.5 in full, and one value is cut from each end. When
    // an odd number must go, the extra one is cut on the right, as with {1, 1}.
    const Case cases[] = {
        {{1, 2, 3}, {0, 1, 0.5}, {1.0, 2.5, 4.0}},
        {{1, 2, 3, 4, 5}, {1, 1}, {1.0, 3.0, 5.0, 7.0, 9.0}},
        {{1, 2, 3, 4, 5}, {1, 2, 3, 4}, {4.0, 10.0, 20.0, 30.0, 34.0}},
        {{1, 2}, {1, 2, 3}, {1.0, 4.0, 7.0}},
        {{0.5, -1, 2, 7, 3, 3.5}, {0.25, 0.5, 0.25}, {0.0, 0.125, 2.5, 4.75, 4.125, 2.5}},
        {{1, 2, 3}, {2}, {2.0, 4.0, 6.0}},
    };
    for (const auto& c : cases) EXPECT_EQ(convolve_same(c.a, c.v), c.expected);
}

TEST(Sequences, ArgExtremesTakeTheFirstAndNaNWins) {
    struct Case { std::vector<double> values; std::size_t min, max; };
    // Ties go to the lowest index. The first NaN wins both searches even where a smaller number
    // follows, as with the 0 at index 2, and an empty input has no index, so npos is returned.
    const Case cases[] = {
        {{3, 1, 1, 5, 5}, 1, 3},
        {{1, NaN, 0, NaN}, 1, 1},
        {{2}, 0, 0},
        {{}, npos, npos},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(argmin(c.values), c.min);
        EXPECT_EQ(argmax(c.values), c.max);
    }
}

}  // namespace
}  // namespace qv
