#pragma once
// The files routes open vetted paths beneath their root's descriptor; the
// mechanism lives below every area that reads files under a root.
#include "platform/open_beneath.hpp"

namespace files {

using platform::FdCloser;
using platform::openBeneath;
using platform::Opened;

}  // namespace files
