#include "velotrix/platform/persistent.h"

#include <string>

#include "velotrix/platform/exception.h"

namespace qel {

void Persistent::Assign(const Persistent& source) { source.AssignTo(*this); }

void Persistent::AssignTo(Persistent& dest) const {
  throw EConvertError(std::string("Cannot assign a ") + ClassName() + " to a " + dest.ClassName());
}

}  // namespace qel
