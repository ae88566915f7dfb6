#pragma once
// The error types for answers meant for the user.
//
// HttpError: thrown from a route or a check below it; the HTTP layer turns it into
// {"detail": detail} with the given status, in one place.
//
// Refusal: the same kind of answer from code that does not know it serves a request (background jobs,
// downloads, module algorithms): what kind of refusal it is and the sentence for the user. It is
// returned (std::variant<T, Refusal>) or thrown as Refused; the HTTP layer alone maps the kind to a
// status.
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace qv {

struct HttpError : std::runtime_error {
    int status;
    std::string detail;
    HttpError(int status_, std::string detail_)
        : std::runtime_error(detail_), status(status_), detail(std::move(detail_)) {}
};

enum class RefusalKind {
    bad_input,    // the request asks for something this input cannot give (400)
    not_found,    // what it names does not exist (404)
    conflict,     // the state forbids it now, for example a job already running (409)
    too_large,    // the input is beyond what the program takes (413)
    unworkable,   // the input is well formed but the work cannot be done with it (422)
    no_room,      // not enough memory or disk for the work (507)
    unavailable,  // a resource it needs is missing or busy: a model, the network, the disk (503)
    failed,       // the work itself failed (500), with a sentence the user can act on
};

struct Refusal {
    RefusalKind kind = RefusalKind::bad_input;
    std::string sentence;
};

// A result or the reason there is none.
template <class T>
using Refusable = std::variant<T, Refusal>;

struct Refused : std::runtime_error {
    Refusal refusal;
    explicit Refused(Refusal r) : std::runtime_error(r.sentence), refusal(std::move(r)) {}
    Refused(RefusalKind kind, std::string sentence) : Refused(Refusal{kind, std::move(sentence)}) {}
};

// The value of a Refusable, or Refused thrown with its refusal.
template <class T>
T take(Refusable<T> result) {
    if (auto* refusal = std::get_if<Refusal>(&result)) throw Refused(std::move(*refusal));
    return std::move(std::get<T>(result));
}

}  // namespace qv
