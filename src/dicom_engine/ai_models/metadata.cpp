// The model's metadata file: the keys the inference reads, each checked for its form here so that a
// bad file fails with a sentence that names the key.
#include <cmath>
#include <stdexcept>

#include "core/json.h"
#include "core/numeric.h"
#include "dicom_engine/ai_models/ai_models.h"

namespace qv::ai_models {

namespace {

// Being noreturn, it lets the callers use a value straight after their check, with no else branch.
[[noreturn]] void bad(const std::string& key, const std::string& form) {
    throw std::runtime_error("The model metadata's \"" + key + "\" must be " + form + ".");
}

double number(const Json& v, const std::string& key, const std::string& form) {
    if (!v.is_number()) bad(key, form);
    const double d = v.get<double>();
    // A value that is not finite would pass unnoticed into the grid or the normalisation.
    if (!std::isfinite(d)) bad(key, form);
    return d;
}

template <std::size_t N>
std::array<double, N> numbers(const Json& v, const std::string& key, const std::string& form) {
    // The length is checked before any element is read, so extra entries are refused as well as
    // missing ones.
    if (!v.is_array() || v.size() != N) bad(key, form);
    std::array<double, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = number(v[i], key, form);
    return out;
}

// int(x) of each value: fractions cut off toward zero.
std::array<std::int64_t, 3> integers(const Json& v, const std::string& key, const std::string& form) {
    const auto d = numbers<3>(v, key, form);
    std::array<std::int64_t, 3> out{};
    for (int i = 0; i < 3; ++i) {
        // The limit comes before the cast, since converting a double beyond the integer's range is
        // undefined.
        if (std::fabs(d[i]) > 1e9) bad(key, form);
        out[i] = trunc_int(d[i]);
    }
    return out;
}

}  // namespace

// Absent keys are no error here; grid_of refuses metadata without spacing_mm or patch when a run
// needs them.
Metadata parse_metadata(std::string_view text) {
    Json j;
    if (!parse_strict(text, j)) throw std::runtime_error("The model metadata is not valid JSON.");
    if (!j.is_object()) throw std::runtime_error("The model metadata is not a JSON object.");
    Metadata m;
    if (j.contains("spacing_mm")) {
        m.spacing_mm = numbers<3>(j["spacing_mm"], "spacing_mm", "three positive numbers");
        for (double s : *m.spacing_mm)
            if (!(s > 0)) bad("spacing_mm", "three positive numbers");
    }
    if (j.contains("patch")) {
        m.patch = integers(j["patch"], "patch", "three whole numbers from 1 to 1024");
        // Tested after the fraction is cut off: 0.9 has become 0 and fails, 1024.5 has become 1024
        // and passes.
        for (auto p : *m.patch)
            if (p < 1 || p > 1024) bad("patch", "three whole numbers from 1 to 1024");
    }
    if (j.contains("norm")) {
        const Json& n = j["norm"];
        if (!n.is_object()) bad("norm", "an object");
        // These keys sit inside "norm", but an error names the inner key alone.
        if (n.contains("clip")) m.clip = numbers<2>(n["clip"], "clip", "two numbers");
        if (n.contains("mean")) m.mean = number(n["mean"], "mean", "a number");
        if (n.contains("std")) m.std = number(n["std"], "std", "a number");
    }
    if (j.contains("n_classes")) {
        const double c = number(j["n_classes"], "n_classes", "a whole number from 1 to 255");
        // Tested before the cut, hence the bound of 256: 255.7 passes and becomes 255, while 0.9
        // is refused.
        if (c < 1 || c >= 256) bad("n_classes", "a whole number from 1 to 255");
        m.n_classes = trunc_int(c);
    }
    if (j.contains("labels")) {
        const Json& l = j["labels"];
        if (!l.is_array() && !l.is_object()) bad("labels", "a list or an object");
        // Only the number of entries is kept; it stands in when n_classes is absent.
        m.labels_count = l.size();
    }
    if (j.contains("overlap")) m.overlap = number(j["overlap"], "overlap", "a number");
    if (j.contains("transpose")) {
        m.transpose = integers(j["transpose"], "transpose", "a permutation of 0, 1 and 2");
        std::array<bool, 3> seen{};
        for (auto t : *m.transpose) {
            // The range test has to come first, as it guards the index into seen. Three different
            // values from 0 to 2 are a full permutation, which segment needs to give each tile
            // axis a stride.
            if (t < 0 || t > 2 || seen[t]) bad("transpose", "a permutation of 0, 1 and 2");
            seen[t] = true;
        }
    }
    return m;
}

}  // namespace qv::ai_models
