// Value-like option objects: constructed with their defaults, copied with Assign.
#pragma once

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

}  // namespace qel
