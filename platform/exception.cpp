#include "velotrix/platform/exception.h"

namespace qel {

std::exception_ptr CloneException(const std::exception_ptr& e) {
  if (!e) return nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const Exception& ex) {
    return ex.Clone();
  } catch (const std::exception& ex) {
    return std::make_exception_ptr(EExternalError(ex.what()));
  } catch (...) {
    return std::make_exception_ptr(EExternalError("Unknown exception"));
  }
}

std::string ExceptionMessage(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "Unknown exception";
  }
}

}  // namespace qel
