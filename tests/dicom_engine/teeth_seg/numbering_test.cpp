// Jaw side, FDI numbering along the arch and the colour of each FDI number.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "dicom_engine/teeth_seg/records.h"

namespace qv::teeth_seg {
namespace {

ToothRecord at(double x, double y, double z, std::optional<Jaw> jaw = std::nullopt) {
    ToothRecord r;
    r.crown_mm = {x, y, z};
    r.jaw = jaw;
    return r;
}

// A known bite level decides alone: a crown at or below it is lower, one above it is upper,
// whatever the arch says. Without it the border is the arch slice plus 25 mm, and a crown exactly
// on that border is upper: against 20 + 25, 44.9 is lower and 45.0 is upper. With neither level
// the answer is upper, however low the crown.
TEST(AssignJawSide, OcclusalLevelFirstThenTheLowerArch) {
    struct Case {
        double z;
        std::optional<double> occ, arch_z;
        Jaw jaw;
    };
    const Case cases[] = {
        {40.0, 40.0, std::nullopt, Jaw::lower},  // on the occlusal level: lower
        {40.1, 40.0, std::nullopt, Jaw::upper},
        {40.1, 40.0, 100.0, Jaw::upper},         // the level wins over the arch
        {44.9, std::nullopt, 20.0, Jaw::lower},  // below arch + 25 mm
        {45.0, std::nullopt, 20.0, Jaw::upper},
        {-80.0, std::nullopt, std::nullopt, Jaw::upper},
    };
    for (const Case& c : cases) {
        // The record starts with the opposite jaw, so a case passes only if assign_jaw_side
        // overwrites a jaw that is already set.
        std::vector<ToothRecord> teeth{at(0, 0, c.z, Jaw::lower == c.jaw ? Jaw::upper : Jaw::lower)};
        assign_jaw_side(teeth, c.occ, c.arch_z);
        EXPECT_EQ(teeth[0].jaw, c.jaw) << "crown at z " << c.z << " mm";
    }
}

// Crowns on a circle of radius R around the arch centre (0, 0), each at a signed distance along the
// arch from straight ahead (positive toward the patient's left), and one record without a jaw that
// puts the crowns' mean 15 mm anterior of that centre.
constexpr double R = 40.0;
std::vector<ToothRecord> arch(const std::vector<std::pair<Jaw, double>>& crowns) {
    std::vector<ToothRecord> teeth;
    double sx = 0, sy = 0;
    for (const auto& [jaw, d] : crowns) {
        const double theta = d / R;
        teeth.push_back(at(R * std::sin(theta), -R * std::cos(theta), 0.0, jaw));
        sx += teeth.back().crown_mm[0];
        sy += teeth.back().crown_mm[1];
    }
    const double n = double(crowns.size() + 1);
    // This record counts in n, and its coordinates cancel the crowns' sums, so x totals 0 and y
    // totals -15 n. With three crowns n is 4, y totals -60 and the mean is (0, -15).
    teeth.push_back(at(-sx, n * -15.0 - sy, 0.0));
    return teeth;
}

// Positions on one side must rise outward without repeats: 2 and 3 mm give 31 and 32. A crown left
// with no position up to 8 stays unnumbered. When all crowns lie on the left, the one nearest
// straight ahead still takes the right quadrant, so 5, 12 and 20 mm give 11, 21 and 22.
TEST(NumberTeeth, PositionsFollowTheExpectedDistancesAlongTheArch) {
    const Jaw U = Jaw::upper, L = Jaw::lower;
    struct Case {
        const char* what;
        std::vector<std::pair<Jaw, double>> crowns;
        std::vector<std::optional<int>> fdi;  // per crown, in order
    };
    const std::optional<int> none;
    const Case cases[] = {
        {"a gap leaves positions 3 and 4 out",
         {{L, 3}, {L, 9}, {L, 30}, {L, -3}, {L, -9}, {L, -30}}, {31, 32, 35, 41, 42, 45}},
        {"two crowns nearest the first position",
         {{L, 2.0}, {L, 3.0}, {L, -2.5}}, {31, 32, 41}},
        {"both jaws in one call",
         {{U, 4}, {U, -4}, {L, 3}, {L, -3}}, {21, 11, 31, 41}},
        {"nine crowns on one side number eight",
         {{U, -4}, {U, 4}, {U, 11}, {U, 18}, {U, 26}, {U, 32}, {U, 41}, {U, 50}, {U, 59}, {U, 70}},
         {11, 21, 22, 23, 24, 25, 26, 27, 28, none}},
        {"jumps run past the eighth position",
         {{L, -3}, {L, 3}, {L, 30}, {L, 38}, {L, 48}, {L, 59}, {L, 62}},
         {41, 31, 35, 36, 37, 38, none}},
        {"all crowns left of straight ahead",
         {{U, 5}, {U, 12}, {U, 20}}, {11, 21, 22}},
    };
    for (const Case& c : cases) {
        std::vector<ToothRecord> teeth = arch(c.crowns);
        number_teeth(teeth);
        for (std::size_t i = 0; i < c.fdi.size(); ++i)
            EXPECT_EQ(teeth[i].fdi, c.fdi[i]) << c.what << ": crown " << i << " at " << c.crowns[i].second << " mm";
        EXPECT_FALSE(teeth.back().fdi) << c.what << ": a record without a jaw is never numbered";
    }
}

TEST(NumberTeeth, NoRecordsIsNothingToDo) {
    std::vector<ToothRecord> teeth;
    number_teeth(teeth);
    EXPECT_TRUE(teeth.empty());
}

// The FDI number is the seed, so a tooth keeps its colour whatever other teeth are present. The
// upper bound is exclusive: channels run from 60 to 254.
TEST(Colour, EveryFdiNumberHasTheArrayLibrarysColour) {
    // default_rng(fdi).integers(60, 255, 3) with numpy 1.24.
    const int table[32][4] = {
        {11, 86, 85, 215},   {12, 179, 108, 249}, {13, 234, 228, 219}, {14, 89, 222, 187},
        {15, 241, 195, 197}, {16, 165, 170, 220}, {17, 204, 224, 80},  {18, 234, 137, 101},
        {21, 118, 212, 135}, {22, 210, 131, 188}, {23, 67, 195, 142},  {24, 134, 124, 206},
        {25, 158, 91, 226},  {26, 228, 155, 168}, {27, 60, 196, 101},  {28, 189, 226, 103},
        {31, 166, 236, 156}, {32, 231, 91, 227},  {33, 231, 146, 134}, {34, 72, 60, 83},
        {35, 80, 125, 220},  {36, 134, 95, 142},  {37, 91, 197, 183},  {38, 108, 154, 122},
        {41, 189, 246, 221}, {42, 77, 210, 187},  {43, 158, 187, 138}, {44, 190, 83, 219},
        {45, 240, 171, 202}, {46, 158, 236, 102}, {47, 78, 204, 166},  {48, 85, 135, 157},
    };
    for (const auto& row : table)
        EXPECT_EQ(colour(row[0]), (std::array<int, 3>{row[1], row[2], row[3]})) << "tooth " << row[0];
}

}  // namespace
}  // namespace qv::teeth_seg
