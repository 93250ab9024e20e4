// Memory the process holds but no longer needs.
#pragma once

#include <cstddef>

namespace sys {

// Gives the whole pages inside [p, p + n) back to the system while the
// allocation they belong to stays valid: their content is lost, and they come
// back as fresh pages if written again. Meant for a large buffer that is
// consumed front to back. Only a request: when the system declines, nothing
// changes.
void DiscardPages(void* p, std::size_t n);

}  // namespace sys
