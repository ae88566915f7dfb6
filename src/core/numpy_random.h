#pragma once
// The array library's default seeded generator, bit for bit: default_rng(seed) is a PCG64 generator
// (128-bit LCG, XSL-RR output) whose state is expanded from the seed by SeedSequence hashing, and
// Generator.integers draws with Lemire's bounded rejection. Segment colours and other values that
// users and saved cases already hold depend on every bit of this.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

// numpy.random.SeedSequence(entropy) with no spawn key and the default pool of four 32-bit words.
class SeedSequence {
public:
    // A non-negative integer entropy, taken as its little-endian 32-bit words (0 is one word).
    explicit SeedSequence(std::uint64_t entropy);
    // generate_state(n, np.uint32) and generate_state(n, np.uint64).
    std::vector<std::uint32_t> generate_state32(std::size_t n_words) const;
    std::vector<std::uint64_t> generate_state64(std::size_t n_words) const;

private:
    std::uint32_t pool_[4] = {};
};

// numpy.random.PCG64 seeded from a SeedSequence.
class Pcg64 {
public:
    explicit Pcg64(const SeedSequence& seed);
    std::uint64_t next64();
    // Half of a 64-bit draw: the low half first, the high half kept for the next call.
    std::uint32_t next32();

private:
    unsigned __int128 state_ = 0, inc_ = 0;
    bool has_uint32_ = false;
    std::uint32_t uinteger_ = 0;
};

// numpy.random.default_rng(seed).
Pcg64 default_rng(std::uint64_t seed);

// Generator.integers(low, high, n) with the default int64 type and the high end excluded.
// Throws std::invalid_argument when low >= high.
std::vector<std::int64_t> integers(Pcg64& rng, std::int64_t low, std::int64_t high, std::size_t n);

}  // namespace qv
