// Expected values were computed with numpy 1.24 (SeedSequence, PCG64, default_rng) and pasted as
// literals.
#include "core/numpy_random.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace qv {
namespace {

TEST(SeedSequence, StateWordsMatchTheArrayLibrary) {
    struct Case {
        std::uint64_t entropy;
        std::vector<std::uint64_t> state64;
        std::vector<std::uint32_t> state32;
    };
    // The 32-bit words are the 64-bit words split with the low half first: 0xdb2cd7e7b0f478be
    // gives 0xb0f478be and then 0xdb2cd7e7. Asking for three words also checks a request that ends
    // halfway through a 64-bit word.
    const Case cases[] = {
        {0, {0xdb2cd7e7b0f478be, 0xabf4641a2c71ba49, 0x20c6ed6d9d7b8d41, 0x2c4099de223c39d4},
         {0xb0f478be, 0xdb2cd7e7, 0x2c71ba49}},
        {11, {0x367e754172d24763, 0x289d5074abaac1fc, 0x2fc5603fff038e1, 0xd8000b4940c339a5},
         {0x72d24763, 0x367e7541, 0xabaac1fc}},
        {48, {0x2d9eef2c60a43b94, 0x3ccafa09df6485ab, 0xa1b398f1583621f6, 0x325d409e99317e3e},
         {0x60a43b94, 0x2d9eef2c, 0xdf6485ab}},
        // Two entropy words: 2^40 + 5.
        {1099511627781, {0xdae41755e08a170b, 0x8415abe87ecdcb2c, 0x2525c5b44b9118d0, 0x42c2793f3392bed3},
         {0xe08a170b, 0xdae41755, 0x7ecdcb2c}},
    };
    for (const Case& c : cases) {
        const SeedSequence seq(c.entropy);
        EXPECT_EQ(seq.generate_state64(4), c.state64) << "entropy " << c.entropy;
        EXPECT_EQ(seq.generate_state32(3), c.state32) << "entropy " << c.entropy;
    }
}

TEST(Pcg64, RawOutputsMatchTheArrayLibrary) {
    Pcg64 g(SeedSequence(11));
    // The three draws come from one generator, so the later ones also check how the state
    // advances.
    EXPECT_EQ(g.next64(), 0x20e9fa102240cc4eu);
    EXPECT_EQ(g.next64(), 0x7fd0ac8acc0d7a67u);
    EXPECT_EQ(g.next64(), 0x99fbcbde970c647cu);
}

TEST(Integers, BoundedDrawsMatchTheArrayLibraryOnEveryPath) {
    struct Case {
        std::uint64_t seed;
        std::int64_t low, high;
        std::vector<std::int64_t> expected;
    };
    // The upper bound is excluded. Over the whole 32-bit range a draw w is returned as it is; with
    // one value fewer it is scaled as w * (2^32 - 1) / 2^32, which rounds down to w - 1, hence
    // results one lower from the same seed. The span from -2^62 to 2^62 is 2^63 and does not fit a
    // signed 64-bit integer.
    const Case cases[] = {
        {5, 0, 10, {6, 8, 0, 8, 4}},  // 32-bit draws, two per 64-bit output
        {7, -3, 4, {3, 1, 1, 3}},
        {9, 0, 4294967296, {1810532129, 3737691870, 4127654944}},  // the whole 32-bit range
        {9, 0, 4294967295, {1810532128, 3737691869, 4127654943}},
        {3, 0, 1099511627776, {94172255183, 260375905581, 881010591534}},  // 64-bit draws
        {3, -4611686018427387904, 4611686018427387904, {-3821711885214981764, -2427494613855507974}},
        {4, 5, 6, {5, 5, 5}},  // a single value draws nothing
    };
    for (const Case& c : cases) {
        // Each case gets a fresh generator, so neither its position nor an unused half of a 64-bit
        // output carries over from the case before.
        Pcg64 g = default_rng(c.seed);
        EXPECT_EQ(integers(g, c.low, c.high, c.expected.size()), c.expected)
            << "default_rng(" << c.seed << ").integers(" << c.low << ", " << c.high << ")";
    }
    Pcg64 g = default_rng(1);
    // With the upper bound excluded, low equal to high leaves no value to draw.
    EXPECT_THROW(integers(g, 4, 4, 1), std::invalid_argument);
}

}  // namespace
}  // namespace qv
