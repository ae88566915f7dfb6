/*
 * Turns untyped JSON, query and path values into typed C++ fields, choosing the conversion at
 * compile time from the field's type. A typed route wraps its handler so that the record is built
 * first: the record's own read names its fields, each is looked up and converted, and finish
 * throws if any failed. Errors gather in the reader rather than stopping it, so finish has to run
 * before a record is used. Lists, optionals and nested records recurse through the same
 * conversion, sharing the reader's current object, location and error count.
 */
#pragma once
// Template parts of http.h: how a record's fields are read with the web framework's lax coercions.
// Included by http.h only.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace qv::http {

namespace detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};

// True for a type with an accessible static read that accepts a RecordReader& and a T&. A type
// without one falls through to the static_assert in read_value.
template <class T, class = void> struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(T::read(std::declval<RecordReader&>(), std::declval<T&>()))>>
    : std::true_type {};

// Whole numbers from text the way the framework takes them: blanks around, a sign, digits (no
// underscores), and decimal zeros after a point ("3.00" is 3). None when the text is no whole number.
std::optional<std::int64_t> parse_int_text(const std::string& text);
// Numbers from text as the framework reads them ("1e3", " 2.5 ", "inf", "nan"; no underscores).
std::optional<double> parse_float_text(const std::string& text);
// The framework's booleans: "true", "yes", "on", "1", "t", "y" and their opposites, letter case ignored.
std::optional<bool> parse_bool_text(const std::string& text);

// Gives back a longer location and leaves loc as it was, so a list can reuse one loc for all its
// elements: ["body", "implants"] with 0 becomes ["body", "implants", 0].
Json append_loc(const Json& loc, const Json& key);

}  // namespace detail

// Returns true with out set, or false once an error is on record. On failure a nested record may
// be partly filled, while other types leave out untouched. Branch order matters: bool counts as an
// integral type, so it must be tested before the integers.
template <class T>
bool RecordReader::read_value(const Json& value, Json loc, T& out) {
    if constexpr (detail::is_optional<T>::value) {
        if (value.is_null()) {
            out.reset();
            return true;
        }
        typename T::value_type inner{};
        if (!read_value(value, std::move(loc), inner)) return false;
        out = std::move(inner);
        return true;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (value.is_boolean()) {
            out = value.get<bool>();
            return true;
        }
        if (value.is_string()) {
            if (auto b = detail::parse_bool_text(value.get<std::string>())) {
                out = *b;
                return true;
            }
            fail("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", value);
            return false;
        }
        if (big_integer_digits(value)) {
            fail("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", value);
            return false;
        }
        if (value.is_number_integer()) {
            // An unsigned value above the signed range turns negative here, so it cannot pass for
            // 0 or 1.
            auto i = value.get<std::int64_t>();
            if (i == 0 || i == 1) {
                out = i == 1;
                return true;
            }
            fail("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", value);
            return false;
        }
        if (value.is_number_float()) {
            double d = value.get<double>();
            if (d == 0.0 || d == 1.0) {
                out = d == 1.0;
                return true;
            }
            // The error type depends on the number: 2.0 is whole and gives bool_parsing, while 0.5
            // falls through to bool_type below.
            if (std::isfinite(d) && d == std::floor(d)) {
                fail("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", value);
                return false;
            }
        }
        fail("bool_type", loc, "Input should be a valid boolean", value);
        return false;
    } else if constexpr (std::is_integral_v<T>) {
        // Stays empty when the input is a number too large to hold; the range check at the end
        // turns that into an error.
        std::optional<std::int64_t> got;
        if (value.is_boolean()) {
            got = value.get<bool>() ? 1 : 0;
        } else if (value.is_number_integer()) {
            // Checked before the signed read, which would wrap: 9223372036854775808 would come out
            // negative.
            if (value.is_number_unsigned() &&
                value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
                fail("int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer",
                     value);
                return false;
            }
            got = value.get<std::int64_t>();
        } else if (value.is_number_float()) {
            double d = value.get<double>();
            // Comes before the whole-number test, since infinity equals its own floor and would
            // pass it.
            if (!std::isfinite(d)) {
                fail("finite_number", loc, "Input should be a finite number", value);
                return false;
            }
            if (d != std::floor(d)) {
                fail("int_from_float", loc, "Input should be a valid integer, got a number with a fractional part",
                     value);
                return false;
            }
            // Casting a double outside the 64-bit range is undefined, so the limit sits just under
            // 2^63 (about 9.22e18). 1e19 leaves got empty and is refused below.
            if (std::fabs(d) < 9.2e18) got = static_cast<std::int64_t>(d);
        } else if (big_integer_digits(value)) {
            // Beyond 64 bits: no integer field of this program holds it, refused below.
        } else if (value.is_string()) {
            got = detail::parse_int_text(value.get<std::string>());
            if (!got) {
                fail("int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer",
                     value);
                return false;
            }
        } else {
            fail("int_type", loc, "Input should be a valid integer", value);
            return false;
        }
        // Narrows to the field's own type: 3000000000 fits 64 bits but is refused for a 32-bit
        // int.
        if (!got || *got < std::int64_t(std::numeric_limits<T>::min()) ||
            *got > std::int64_t(std::numeric_limits<T>::max())) {
            // Python's integers have no bounds; a value past this program's type is no usable input.
            fail("int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer", value);
            return false;
        }
        out = static_cast<T>(*got);
        return true;
    } else if constexpr (std::is_floating_point_v<T>) {
        if (value.is_boolean()) {
            out = value.get<bool>() ? 1.0 : 0.0;
            return true;
        }
        // No finiteness or precision check is made here: 9007199254740993 is read into a double as
        // 9007199254740992. Code that needs finite values has to test for them itself.
        if (value.is_number()) {
            out = static_cast<T>(value.get<double>());
            return true;
        }
        if (auto digits = big_integer_digits(value)) {
            out = static_cast<T>(std::strtod(digits->c_str(), nullptr));
            return true;
        }
        if (value.is_string()) {
            if (auto d = detail::parse_float_text(value.get<std::string>())) {
                out = static_cast<T>(*d);
                return true;
            }
            fail("float_parsing", loc, "Input should be a valid number, unable to parse string as a number", value);
            return false;
        }
        fail("float_type", loc, "Input should be a valid number", value);
        return false;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (value.is_string()) {
            out = value.get<std::string>();
            return true;
        }
        fail("string_type", loc, "Input should be a valid string", value);
        return false;
    } else if constexpr (std::is_same_v<T, Json>) {
        out = value;
        return true;
    } else if constexpr (std::is_same_v<T, JsonObject>) {
        if (value.is_object()) {
            out.value = value;
            return true;
        }
        fail("dict_type", loc, "Input should be a valid dictionary", value);
        return false;
    } else if constexpr (detail::is_vector<T>::value) {
        if (!value.is_array()) {
            fail("list_type", loc, "Input should be a valid list", value);
            return false;
        }
        T items;
        items.reserve(value.size());
        bool ok = true;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // The bound can only be reached after errors were recorded, so stopping without a new
            // one still makes finish throw.
            if (full()) return false;
            typename T::value_type item{};
            // A bad element does not end the loop: [1, "x", 2, "y"] read as integers reports
            // indexes 1 and 3.
            if (read_value(value[i], detail::append_loc(loc, Json(i)), item))
                items.push_back(std::move(item));
            else
                ok = false;
        }
        if (ok) out = std::move(items);
        return ok;
    } else if constexpr (detail::is_record<T>::value) {
        if (!value.is_object()) {
            fail("model_attributes_type", loc, "Input should be a valid dictionary or object to extract fields from",
                 value);
            return false;
        }
        // The nested record is read through this same reader, so the parent's object and location
        // are set aside and put back; otherwise the parent's remaining fields would be looked up
        // in the nested object.
        const Json* saved_object = object_;
        Json saved_loc = std::move(loc_);
        // Compares the full failure count, not the size of errors_, which stops growing at the
        // bound and would make a later bad record look good.
        auto before = failures_;
        object_ = &value;
        loc_ = std::move(loc);
        T::read(*this, out);
        object_ = saved_object;
        loc_ = std::move(saved_loc);
        return failures_ == before;
    } else {
        static_assert(sizeof(T) == 0, "no reading is defined for this field type");
    }
}

template <class T>
void RecordReader::read_field(const char* name, T& out, const T* fallback) {
    // One error already covers the whole body, so its fields add no "missing" errors of their own.
    if (unreadable_) return;
    Json loc;
    // The value is held by this function, which matters because object_ points at it while a
    // nested record is read. loc is filled for an absent field too, as the error below needs it.
    auto value = lookup(name, detail::is_vector<T>::value, loc);
    if (!value) {
        if (fallback) {
            out = *fallback;
            return;
        }
        // A missing field names the object that lacks it (null for query values).
        Json input = source_ == Source::body && object_ ? *object_ : Json(nullptr);
        fail("missing", loc, "Field required", input);
        return;
    }
    // The result can be dropped: a failure is already recorded and surfaces in finish.
    read_value(*value, std::move(loc), out);
}

// A null fallback is what marks the field as required.
template <class T>
void RecordReader::field(const char* name, T& out) {
    read_field<T>(name, out, nullptr);
}

// type_identity_t keeps the fallback out of template deduction, so T comes from out alone and an
// int default for a double field compiles.
template <class T>
void RecordReader::field(const char* name, T& out, std::type_identity_t<T> fallback) {
    read_field<T>(name, out, &fallback);
}

template <class Record>
Record read_body(const Request& request) {
    auto body = body_value(request);
    Record record{};
    if (!body) {
        throw ValidationFailed({ValidationError{"missing", Json::array({"body"}), "Field required", nullptr}});
    }
    // The reader keeps a pointer to body and a reference to request, so both must outlive it.
    RecordReader reader(request, &*body, RecordReader::Source::body);
    Record::read(reader, record);
    // Without this call, fields that failed would silently keep their initial values.
    reader.finish();
    return record;
}

template <class Params>
Params read_params(const Request& request) {
    Params params{};
    // Reading starts with the path; Params::read switches to the query by calling from.
    RecordReader reader(request, nullptr, RecordReader::Source::path);
    Params::read(reader, params);
    reader.finish();
    return params;
}

template <class Record>
void Router::post(const std::string& pattern, std::function<Response(Request&, const Record&)> handler,
                  RouteOptions options) {
    // Set here because add receives a plain Handler, which no longer shows that a record is read.
    // A cap given by the caller is kept.
    if (!options.max_body) options.max_body = RECORD_BODY_CAP;
    add("POST", pattern,
        [handler = std::move(handler)](Request& request) {
            // Built anew for each request; if reading throws, the handler is not called.
            Record record = read_body<Record>(request);
            return handler(request, record);
        },
        options);
}

// Params cannot be deduced from a lambda, so a caller passing one names the type, as in
// get<Params>(...).
template <class Params>
void Router::get(const std::string& pattern, std::function<Response(Request&, const Params&)> handler,
                 RouteOptions options) {
    add("GET", pattern,
        [handler = std::move(handler)](Request& request) {
            Params params = read_params<Params>(request);
            return handler(request, params);
        },
        options);
}

}  // namespace qv::http
