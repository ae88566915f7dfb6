/*
 * Turns a 64-bit seed into a reproducible stream of random integers. The seed is hashed into a
 * four-word pool, the pool is expanded into four 64-bit words, and these set the 128-bit state and
 * increment that each draw advances. Bounded integers are then made from 32-bit or 64-bit draws,
 * depending on the width of the range. The results depend on the exact number and order of hash
 * steps and draws, so even a harmless-looking reordering changes what a seed gives.
 */
#include "core/numpy_random.h"

#include <stdexcept>

namespace qv {

namespace {

using u128 = unsigned __int128;

constexpr std::uint32_t INIT_A = 0x43b0d7e5, MULT_A = 0x931e8875;
constexpr std::uint32_t INIT_B = 0x8b51f9dd, MULT_B = 0x58f38ded;
constexpr std::uint32_t MIX_MULT_L = 0xca01f9dd, MIX_MULT_R = 0x4973f715;
constexpr int XSHIFT = 16;

// Each call also advances hash_const, so the same value hashes differently at each place in the
// sequence.
std::uint32_t hashmix(std::uint32_t value, std::uint32_t& hash_const) {
    value ^= hash_const;
    hash_const *= MULT_A;
    value *= hash_const;
    value ^= value >> XSHIFT;
    return value;
}

std::uint32_t mix(std::uint32_t x, std::uint32_t y) {
    std::uint32_t result = MIX_MULT_L * x - MIX_MULT_R * y;
    result ^= result >> XSHIFT;
    return result;
}

constexpr u128 constant128(std::uint64_t high, std::uint64_t low) { return (u128(high) << 64) + low; }
constexpr u128 MULTIPLIER = constant128(2549297995355413924ULL, 4865540595714422341ULL);

}  // namespace

SeedSequence::SeedSequence(std::uint64_t entropy) {
    std::vector<std::uint32_t> words{std::uint32_t(entropy)};
    // A seed below 2^32 gives one word; 2^32 + 7 gives the words 7 and 1. Missing words are hashed
    // as 0 below, since each of the four calls must advance hash_const.
    if (entropy >> 32) words.push_back(std::uint32_t(entropy >> 32));
    std::uint32_t hash_const = INIT_A;
    for (std::size_t i = 0; i < 4; ++i) pool_[i] = hashmix(i < words.size() ? words[i] : 0u, hash_const);
    // The pool is mixed in place: later sources read words that earlier rounds have already
    // changed, so the loops cannot be swapped or run in parallel.
    for (std::size_t src = 0; src < 4; ++src)
        for (std::size_t dst = 0; dst < 4; ++dst)
            if (src != dst) pool_[dst] = mix(pool_[dst], hashmix(pool_[src], hash_const));
    // Entropy beyond the pool's four words cannot occur with a 64-bit seed.
}

// The constant restarts on each call and the pool is only read, so repeated calls agree and a
// shorter request is a prefix of a longer one.
std::vector<std::uint32_t> SeedSequence::generate_state32(std::size_t n_words) const {
    std::vector<std::uint32_t> state(n_words);
    std::uint32_t hash_const = INIT_B;
    for (std::size_t i = 0; i < n_words; ++i) {
        std::uint32_t v = pool_[i % 4];
        v ^= hash_const;
        hash_const *= MULT_B;
        v *= hash_const;
        v ^= v >> XSHIFT;
        state[i] = v;
    }
    return state;
}

std::vector<std::uint64_t> SeedSequence::generate_state64(std::size_t n_words) const {
    const std::vector<std::uint32_t> words = generate_state32(2 * n_words);
    std::vector<std::uint64_t> state(n_words);
    // Pairs of 32-bit words read as little-endian 64-bit words, whatever the machine's order.
    for (std::size_t i = 0; i < n_words; ++i) state[i] = std::uint64_t(words[2 * i]) | std::uint64_t(words[2 * i + 1]) << 32;
    return state;
}

Pcg64::Pcg64(const SeedSequence& seed) {
    const std::vector<std::uint64_t> v = seed.generate_state64(4);
    const u128 initstate = constant128(v[0], v[1]), initseq = constant128(v[2], v[3]);
    state_ = 0;
    // The low bit is forced to 1 because the generator reaches its full period only with an odd
    // increment.
    inc_ = (initseq << 1) | 1;
    state_ = state_ * MULTIPLIER + inc_;
    state_ += initstate;
    state_ = state_ * MULTIPLIER + inc_;
}

std::uint64_t Pcg64::next64() {
    state_ = state_ * MULTIPLIER + inc_;
    const std::uint64_t folded = std::uint64_t(state_ >> 64) ^ std::uint64_t(state_);
    const unsigned rot = unsigned(state_ >> 122);
    // The mask turns a shift by 64, undefined when rot is 0, into a shift by 0.
    return (folded >> rot) | (folded << ((64u - rot) & 63u));
}

std::uint32_t Pcg64::next32() {
    if (has_uint32_) {
        has_uint32_ = false;
        return uinteger_;
    }
    const std::uint64_t next = next64();
    has_uint32_ = true;
    uinteger_ = std::uint32_t(next >> 32);
    return std::uint32_t(next & 0xffffffffu);
}

Pcg64 default_rng(std::uint64_t seed) { return Pcg64(SeedSequence(seed)); }

std::vector<std::int64_t> integers(Pcg64& rng, std::int64_t low, std::int64_t high, std::size_t n) {
    // This check also keeps high - 1 below from overflowing.
    if (low >= high) throw std::invalid_argument("integers: low >= high");
    // The closed range [low, high - 1] as an offset and a width.
    const std::uint64_t range = std::uint64_t(high - 1) - std::uint64_t(low), off = std::uint64_t(low);
    std::vector<std::int64_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t v = 0;
        if (range == 0) {
            v = 0;
        } else if (range < 0xFFFFFFFFull) {
            // The high half of draw * excl is the result. For range 5, excl is 6 and the draw
            // 0xC0000000 gives 0x480000000: v is 4, leftover 0x80000000.
            const std::uint32_t excl = std::uint32_t(range) + 1;
            std::uint64_t m = std::uint64_t(rng.next32()) * excl;
            std::uint32_t leftover = std::uint32_t(m);
            // The threshold is below excl, so the costly remainder is needed only here. With excl
            // 6 it is 4, and leftovers 0 to 3 are redrawn to keep the results equally likely.
            if (leftover < excl) {
                const std::uint32_t threshold = (0xFFFFFFFFu - std::uint32_t(range)) % excl;
                while (leftover < threshold) {
                    m = std::uint64_t(rng.next32()) * excl;
                    leftover = std::uint32_t(m);
                }
            }
            v = m >> 32;
        } else if (range == 0xFFFFFFFFull) {
            v = rng.next32();
        } else if (range == ~0ull) {
            v = rng.next64();
        } else {
            const std::uint64_t excl = range + 1;
            u128 m = u128(rng.next64()) * excl;
            std::uint64_t leftover = std::uint64_t(m);
            if (leftover < excl) {
                const std::uint64_t threshold = (~0ull - range) % excl;
                while (leftover < threshold) {
                    m = u128(rng.next64()) * excl;
                    leftover = std::uint64_t(m);
                }
            }
            v = std::uint64_t(m >> 64);
        }
        // The unsigned sum wraps, so a negative low works: low -3 and v 1 give -2.
        out[i] = std::int64_t(off + v);
    }
    return out;
}

}  // namespace qv
