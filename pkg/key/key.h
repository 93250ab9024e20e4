// The key module: the key set, sealed files, the integrity check, the launch
// token, the caller check, and release signing (the release key, envelopes,
// the trust file and release statements). It never prints and never ends the run; every
// operation returns its results followed by an error value.
#pragma once

#include "key/aes.h"
#include "key/checks.h"
#include "key/envelope.h"
#include "key/keyset.h"
#include "key/release_key.h"
#include "key/sealed.h"
#include "key/statement.h"
#include "key/trust.h"
