// The key module: the key set, sealed files, the integrity check, the launch
// token and the caller check. It never prints and never ends the run; every
// operation returns its results followed by an error value.
#pragma once

#include "key/aes.h"
#include "key/checks.h"
#include "key/keyset.h"
#include "key/sealed.h"
