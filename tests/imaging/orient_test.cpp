// Orientation to LPS by the DICOM orientation rule, on directions whose answer is known.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "imaging/orient.h"

namespace qv::imaging {
namespace {

using Vec = std::array<double, 3>;

Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The direction of a DICOM slice stack from its Image Orientation (Patient): columns row, column
// and their cross product.
std::array<double, 9> from_orientation(const Vec& row, const Vec& column) {
    const Vec normal = cross(row, column);
    std::array<double, 9> d{};
    for (int r = 0; r < 3; ++r) {
        d[r * 3 + 0] = row[r];
        d[r * 3 + 1] = column[r];
        d[r * 3 + 2] = normal[r];
    }
    return d;
}

std::string shown(const AxisOrder& o) {
    std::string text;
    for (int r = 0; r < 3; ++r) text += std::string(o.flip[r] ? "-" : "+") + std::to_string(o.perm[r]) + " ";
    return text;
}

TEST(LpsOrder, NamedOrientations) {
    const double c30 = std::cos(M_PI / 6), s30 = std::sin(M_PI / 6), s45 = std::sqrt(0.5);
    const double c5 = std::cos(M_PI / 36), s5 = std::sin(M_PI / 36);
    struct Case {
        const char* what;
        std::array<double, 9> direction;
        AxisOrder expected;
    };
    const Case cases[] = {
        {"axial", from_orientation({1, 0, 0}, {0, 1, 0}), {{0, 1, 2}, {false, false, false}}},
        {"coronal", from_orientation({1, 0, 0}, {0, 0, -1}), {{0, 2, 1}, {false, false, true}}},
        {"sagittal", from_orientation({0, 1, 0}, {0, 0, -1}), {{2, 0, 1}, {true, false, true}}},
        {"axial, feet first", from_orientation({-1, 0, 0}, {0, 1, 0}), {{0, 1, 2}, {true, false, true}}},
        {"turned 30 degrees in plane", from_orientation({c30, s30, 0}, {-s30, c30, 0}), {{0, 1, 2}, {false, false, false}}},
        {"turned 120 degrees in plane", from_orientation({-s30, c30, 0}, {-c30, -s30, 0}),
         {{1, 0, 2}, {true, false, false}}},
        // Both in-plane axes lean on y by a hair: each patient axis still takes one image axis.
        {"a strongly oblique stack",
         from_orientation({0.703488, -0.706388, 0.078236}, {0.705709, 0.707327, 0.040773}),
         {{0, 1, 2}, {false, false, false}}},
        // Exactly 45 degrees: of the equal cosines the later pair wins.
        {"turned 45 degrees in plane", from_orientation({s45, s45, 0}, {-s45, s45, 0}), {{0, 1, 2}, {false, false, false}}},
        // The row's two equal cosines: y takes it, so x takes the column, which runs toward the right.
        {"turned 45 degrees with a 5 degree tilt", from_orientation({s45, s45, 0}, {-s45 * c5, s45 * c5, s5}),
         {{1, 0, 2}, {true, false, false}}},
    };
    for (const auto& c : cases) {
        const AxisOrder got = lps_order(c.direction);
        EXPECT_TRUE(got.perm == c.expected.perm && got.flip == c.expected.flip)
            << c.what << ": expected " << shown(c.expected) << "got " << shown(got);
    }
}

// Every signed permutation, turned by up to 25 degrees about a random axis: the dominant cosines
// stay those of the permutation (cos 25 > 0.9 against at most sin 25 < 0.43).
TEST(LpsOrder, RandomDirectionsNearEverySignedPermutation) {
    std::mt19937 generator(20240102);
    std::uniform_real_distribution<double> unit(-1.0, 1.0), angle(-25.0, 25.0);
    const std::array<std::array<int, 3>, 6> perms{{{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
    for (const auto& perm : perms)
        for (int signs = 0; signs < 8; ++signs)
            for (int trial = 0; trial < 20; ++trial) {
                AxisOrder expected;
                expected.perm = perm;
                std::array<double, 9> p{};
                for (int r = 0; r < 3; ++r) {
                    expected.flip[r] = (signs >> r) & 1;
                    p[r * 3 + perm[r]] = expected.flip[r] ? -1.0 : 1.0;
                }
                // Rodrigues' rotation about a random unit axis.
                Vec k{unit(generator), unit(generator), unit(generator)};
                const double norm = std::sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]);
                for (double& v : k) v /= norm;
                const double t = angle(generator) * M_PI / 180, c = std::cos(t), s = std::sin(t);
                std::array<double, 9> rot{};
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 3; ++j) {
                        const double skew = i == j ? 0.0 : ((j == (i + 1) % 3) ? -k[3 - i - j] : k[3 - i - j]);
                        rot[i * 3 + j] = (i == j ? c : 0.0) + (1 - c) * k[i] * k[j] + s * skew;
                    }
                std::array<double, 9> d{};
                for (int r = 0; r < 3; ++r)
                    for (int j = 0; j < 3; ++j)
                        for (int m = 0; m < 3; ++m) d[r * 3 + j] += p[r * 3 + m] * rot[m * 3 + j];
                const AxisOrder got = lps_order(d);
                ASSERT_TRUE(got.perm == expected.perm && got.flip == expected.flip)
                    << "expected " << shown(expected) << "got " << shown(got) << " (turned " << t * 180 / M_PI << " degrees)";
            }
}

}  // namespace
}  // namespace qv::imaging
