// How an operation below the script layer ended, for code that reports its
// failures instead of ending the run itself. Only the script frame and the
// configuration loader turn a status that is not ok into the end of the run
// (a fatal text on standard error, or the silent abort).
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace qordep {

class [[nodiscard]] Status {
public:
    enum class Kind {
        Ok,
        Failed,  // the caller logs or decides; code() holds a JAM or Squish error or an errno
        Fatal,   // ends the run with text() on standard error
        Abort,   // ends the run without a text (the cause is logged already)
    };

    Status() = default;  // ok
    static Status failed(int code = 0) { return Status(Kind::Failed, code, {}); }
    static Status fatal(std::string text) { return Status(Kind::Fatal, 0, std::move(text)); }
    static Status abort() { return Status(Kind::Abort, 0, {}); }

    bool ok() const { return kind_ == Kind::Ok; }
    Kind kind() const { return kind_; }
    int code() const { return code_; }
    const std::string& text() const { return text_; }

private:
    Status(Kind kind, int code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}

    Kind kind_ = Kind::Ok;
    int code_ = 0;
    std::string text_;
};

// A value, or the status that is not ok and says why there is none. Taking
// the value of a result that has none is a programming error.
template <class T>
class [[nodiscard]] Result {
public:
    // Anything a T is built from: a std::unique_ptr<Derived> becomes a
    // Result<std::unique_ptr<Base>> directly.
    template <class U = T,
              std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                   !std::is_same_v<std::remove_cvref_t<U>, Status> &&
                                   !std::is_same_v<std::remove_cvref_t<U>, Result>,
                               int> = 0>
    Result(U&& value) : value_(std::forward<U>(value)) {}
    Result(Status status) : status_(std::move(status)) { assert(!status_.ok()); }

    bool ok() const { return value_.has_value(); }
    // Ok when there is a value.
    const Status& status() const { return status_; }

    T& value() & {
        assert(ok());
        return *value_;
    }
    const T& value() const& {
        assert(ok());
        return *value_;
    }
    T&& value() && {
        assert(ok());
        return std::move(*value_);
    }

private:
    std::optional<T> value_;
    Status status_;
};

}  // namespace qordep
