/*
 * Pairs patient axes with image axes greedily over the 3 x 3 cosine matrix, each of three rounds
 * taking the largest magnitude left among unused rows and columns.
 */
#include "imaging/orient.h"

#include <cmath>

namespace qv::imaging {

AxisOrder lps_order(const std::array<double, 9>& direction) {
    AxisOrder order;
    std::array<bool, 3> row_used{false, false, false}, column_used{false, false, false};
    for (int round = 0; round < 3; ++round) {
        int best_r = -1, best_j = -1;
        // Lower than every magnitude, so a round whose remaining cosines are all 0 still picks a
        // pair and best_r and best_j become valid indices.
        double best = -1.0;
        for (int r = 0; r < 3; ++r) {
            if (row_used[r]) continue;
            for (int j = 0; j < 3; ++j) {
                if (column_used[j]) continue;
                // ">=": of equal magnitudes the later pair wins, as an ordered multimap's last entry does.
                const double magnitude = std::fabs(direction[r * 3 + j]);
                if (magnitude >= best) {
                    best = magnitude;
                    best_r = r;
                    best_j = j;
                }
            }
        }
        row_used[best_r] = true;
        column_used[best_j] = true;
        order.perm[best_r] = best_j;
        order.flip[best_r] = direction[best_r * 3 + best_j] < 0.0;
    }
    return order;
}

}  // namespace qv::imaging
