// Value-like option objects: constructed with their defaults, copied with Assign.
#pragma once

#include <memory>

namespace qel {

class Persistent {
 public:
  Persistent() = default;
  Persistent(const Persistent&) = delete;
  Persistent& operator=(const Persistent&) = delete;
  virtual ~Persistent() = default;

  // Copies the values of source into this object. A class overrides it to copy from
  // the classes it knows and calls the inherited Assign for anything else; the root
  // asks the source to AssignTo this object, which by default refuses with EConvertError
  // "Cannot assign a <source class> to a <target class>".
  virtual void Assign(const Persistent& source);

  virtual const char* ClassName() const noexcept { return "Persistent"; }

 protected:
  virtual void AssignTo(Persistent& dest) const;
};

// An option object owned by another as part of its value: made with its defaults, never
// replaced or shared, copied by Assign. Kept in a class's field list, it is copied with the
// other fields.
template <typename T>
class OwnedOptions {
 public:
  OwnedOptions() : FValue(std::make_unique<T>()) {}
  OwnedOptions(const OwnedOptions& other) : OwnedOptions() { FValue->Assign(*other.FValue); }
  OwnedOptions& operator=(const OwnedOptions& other) {
    FValue->Assign(*other.FValue);
    return *this;
  }
  ~OwnedOptions() = default;

  T& operator*() const noexcept { return *FValue; }
  T* operator->() const noexcept { return FValue.get(); }

 private:
  std::unique_ptr<T> FValue;
};

}  // namespace qel
