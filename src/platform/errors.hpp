#pragma once
// The error kinds of the library. Every error's what() is the exact message
// the caller is promised (UTF-8; many are Chinese, as the boards' users
// expect). Catch ferrask::Error to catch them all.

#include <stdexcept>
#include <string>

namespace ferrask {

enum class ErrorKind {
    None,
    Value,
    Type,
    Key,
    Index,
    Assertion,
    Overflow,
    Attribute,
    Connection,
    System,
    FileNotFound,
    NotImplemented,
    ZeroDivision,
    Timeout,
};

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

#define FERRASK_DEFINE_ERROR(Name, Kind)                                  \
    class Name : public Error {                                           \
    public:                                                               \
        explicit Name(const std::string& message) : Error(Kind, message) {} \
    };

FERRASK_DEFINE_ERROR(ValueError, ErrorKind::Value)
FERRASK_DEFINE_ERROR(TypeError, ErrorKind::Type)
FERRASK_DEFINE_ERROR(KeyError, ErrorKind::Key)
FERRASK_DEFINE_ERROR(IndexError, ErrorKind::Index)
FERRASK_DEFINE_ERROR(OverflowError, ErrorKind::Overflow)
FERRASK_DEFINE_ERROR(AttributeError, ErrorKind::Attribute)
FERRASK_DEFINE_ERROR(ConnectionError, ErrorKind::Connection)
FERRASK_DEFINE_ERROR(SystemError, ErrorKind::System)
FERRASK_DEFINE_ERROR(FileNotFoundError, ErrorKind::FileNotFound)
FERRASK_DEFINE_ERROR(NotImplementedError, ErrorKind::NotImplemented)
FERRASK_DEFINE_ERROR(ZeroDivisionError, ErrorKind::ZeroDivision)
// A wait for a peer that ended before the peer answered.
FERRASK_DEFINE_ERROR(TimeoutError, ErrorKind::Timeout)

#undef FERRASK_DEFINE_ERROR

// A failed check. Some checks report an argument of the wrong kind as an
// assertion that carries a type error; carried() then says Type and what()
// is the type error's message.
class AssertionError : public Error {
public:
    explicit AssertionError(const std::string& message, ErrorKind carried = ErrorKind::None)
        : Error(ErrorKind::Assertion, message), carried_(carried) {}
    ErrorKind carried() const noexcept { return carried_; }

private:
    ErrorKind carried_;
};

// Throws an error of the same kind as `e` (and, for an assertion, carrying
// the same kind) with `message`: for adding facts to an error that passes
// through without changing what callers catch.
[[noreturn]] inline void throwLike(const Error& e, const std::string& message) {
    switch (e.kind()) {
    case ErrorKind::Value: throw ValueError(message);
    case ErrorKind::Type: throw TypeError(message);
    case ErrorKind::Key: throw KeyError(message);
    case ErrorKind::Index: throw IndexError(message);
    case ErrorKind::Assertion: {
        const auto* a = dynamic_cast<const AssertionError*>(&e);
        throw AssertionError(message, a ? a->carried() : ErrorKind::None);
    }
    case ErrorKind::Overflow: throw OverflowError(message);
    case ErrorKind::Attribute: throw AttributeError(message);
    case ErrorKind::Connection: throw ConnectionError(message);
    case ErrorKind::System: throw SystemError(message);
    case ErrorKind::FileNotFound: throw FileNotFoundError(message);
    case ErrorKind::NotImplemented: throw NotImplementedError(message);
    case ErrorKind::ZeroDivision: throw ZeroDivisionError(message);
    case ErrorKind::Timeout: throw TimeoutError(message);
    case ErrorKind::None: break;
    }
    throw Error(e.kind(), message);
}

}  // namespace ferrask
