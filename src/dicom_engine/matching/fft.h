#pragma once
// Discrete Fourier transforms of any length and their 2-D form, in double precision.
#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace qv::matching {

using Complex = std::complex<double>;

// One transform length. Lengths made of the factors 2, 3 and 5 go straight to the library; any
// other length (the grid follows the teeth, so a prime such as 283 is common, and the library's
// generic radix is quadratic there) is re-expressed by Bluestein's identity as a circular
// convolution of a length made of the factors 2, 3 and 5, which the library transforms in n log n.
class Dft1 {
public:
    explicit Dft1(std::size_t n) : n_(n) {
        std::size_t m = n;
        for (std::size_t f : {2u, 3u, 5u})
            while (m % f == 0) m /= f;
        if (m == 1) return;
        // The convolution length: the smallest number of the factors 2, 3 and 5 that holds 2n - 1.
        for (m_ = 2 * n - 1;; ++m_) {
            std::size_t r = m_;
            for (std::size_t f : {2u, 3u, 5u})
                while (r % f == 0) r /= f;
            if (r == 1) break;
        }
        chirp_.resize(n);
        std::vector<Complex> b(m_, 0.0);
        for (std::size_t k = 0; k < n; ++k) {
            // k^2 mod 2n keeps the angle exact for large k.
            const auto k2 = static_cast<double>((static_cast<unsigned long long>(k) * k) % (2 * n));
            const double a = std::numbers::pi * k2 / static_cast<double>(n);
            chirp_[k] = Complex(std::cos(a), -std::sin(a));
            b[k] = std::conj(chirp_[k]);
            if (k > 0) b[m_ - k] = b[k];
        }
        spectrum_.resize(m_);
        fft_.fwd(spectrum_.data(), b.data(), static_cast<Eigen::Index>(m_));
        work_.resize(m_);
        out_.resize(m_);
    }
    // Forward transform of n values in place, read and written `stride` apart.
    void forward(Complex* at, std::size_t stride) {
        if (n_ <= 1) return;  // a single value is its own transform (the library does not take length 1)
        if (m_ == 0) {
            work_.resize(n_);
            out_.resize(n_);
            for (std::size_t i = 0; i < n_; ++i) work_[i] = at[i * stride];
            fft_.fwd(out_.data(), work_.data(), static_cast<Eigen::Index>(n_));
            for (std::size_t i = 0; i < n_; ++i) at[i * stride] = out_[i];
            return;
        }
        std::fill(work_.begin(), work_.end(), Complex(0.0));
        for (std::size_t i = 0; i < n_; ++i) work_[i] = at[i * stride] * chirp_[i];
        fft_.fwd(out_.data(), work_.data(), static_cast<Eigen::Index>(m_));
        for (std::size_t i = 0; i < m_; ++i) out_[i] *= spectrum_[i];
        fft_.inv(work_.data(), out_.data(), static_cast<Eigen::Index>(m_));  // scaled by 1 / m
        for (std::size_t i = 0; i < n_; ++i) at[i * stride] = work_[i] * chirp_[i];
    }
    // The inverse, scaled by 1 / n as numpy's: the conjugate of the forward transform of the conjugate.
    void inverse(Complex* at, std::size_t stride) {
        for (std::size_t i = 0; i < n_; ++i) at[i * stride] = std::conj(at[i * stride]);
        forward(at, stride);
        const double scale = 1.0 / static_cast<double>(n_);
        for (std::size_t i = 0; i < n_; ++i) at[i * stride] = std::conj(at[i * stride]) * scale;
    }

private:
    std::size_t n_, m_ = 0;
    Eigen::FFT<double> fft_;
    std::vector<Complex> chirp_, spectrum_, work_, out_;
};

// The 2-D transform as its two passes of 1-D transforms; rows that are all zero stay zero in the
// first pass of the forward transform and are skipped.
class Fft2 {
public:
    Fft2(std::size_t rows, std::size_t cols) : rows_(rows), cols_(cols), along_row_(cols), along_col_(rows) {}
    void forward(std::vector<Complex>& a) {
        for (std::size_t r = 0; r < rows_; ++r) {
            const Complex* row = &a[r * cols_];
            if (std::any_of(row, row + cols_, [](const Complex& v) { return v != Complex(0.0); }))
                along_row_.forward(&a[r * cols_], 1);
        }
        for (std::size_t c = 0; c < cols_; ++c) along_col_.forward(&a[c], cols_);
    }
    void inverse(std::vector<Complex>& a) {
        for (std::size_t r = 0; r < rows_; ++r) along_row_.inverse(&a[r * cols_], 1);
        for (std::size_t c = 0; c < cols_; ++c) along_col_.inverse(&a[c], cols_);
    }

private:
    std::size_t rows_, cols_;
    Dft1 along_row_, along_col_;
};

}  // namespace qv::matching
