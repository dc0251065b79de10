// The one exception family of the library: every failure we raise derives from
// qel::Exception, carries a message the caller may amend, and names its class.
#pragma once

#include <exception>
#include <string>

namespace qel {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}

  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string message) { FMessage = std::move(message); }

  // The class name as the product reports it (for logs and exception events).
  virtual const char* ClassName() const noexcept { return "Exception"; }

  // A new exception object of the same class with the same message: what a notification
  // queued for another thread carries, so no exception object is shared between threads.
  virtual std::exception_ptr Clone() const { return std::make_exception_ptr(*this); }

  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

// Declares an exception class that differs from its base only by its name.
#define QEL_DECLARE_EXCEPTION(Name, Base)                                  \
  class Name : public Base {                                               \
   public:                                                                 \
    using Base::Base;                                                      \
    const char* ClassName() const noexcept override { return #Name; }      \
    std::exception_ptr Clone() const override {                            \
      return std::make_exception_ptr(*this);                               \
    }                                                                      \
  }

// Raised when an option object is assigned from an object it cannot copy.
QEL_DECLARE_EXCEPTION(EConvertError, Exception);

// Wraps a standard-library or OS failure that reached our layer: the message is kept,
// the origin is told by the class name.
QEL_DECLARE_EXCEPTION(EExternalError, Exception);

// A copy of e as one of ours: Clone for our exceptions, EExternalError with the same text
// for the standard library's, a plain text for anything else.
std::exception_ptr CloneException(const std::exception_ptr& e);
// The message of e, whatever it is.
std::string ExceptionMessage(const std::exception_ptr& e);

// Runs fn and turns any std::exception that is not already ours into EExternalError.
template <typename Fn>
decltype(auto) WrapExternal(Fn&& fn) {
  try {
    return fn();
  } catch (const Exception&) {
    throw;
  } catch (const std::exception& e) {
    throw EExternalError(e.what());
  }
}

}  // namespace qel
