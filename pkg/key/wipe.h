// Secrets leave memory when they are dropped.
#pragma once

#include <string>

#include "sys/file.h"

namespace key {

// Cleanses the whole allocation, not only the part in use (a value shortened
// in place leaves its old tail above size()), and empties the value; the
// allocation itself is kept.
void Wipe(sys::Bytes& b);
void Wipe(std::string& s);

}  // namespace key
