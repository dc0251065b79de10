#include "platform/exception.h"

// Exception is header-only today; this unit anchors the library target.
namespace qel {}
