// The option values the operations read, and the operations themselves.
#pragma once

#include <string>
#include <vector>

#include "key/checks.h"
#include "key/keyset.h"
#include "key/sealed.h"

namespace client {

struct Options {
  const std::string& method;
  const std::string& key;
  const std::string& asar;
  const std::string& bin;
  const std::string& in;
  const std::string& token;
  const std::string& next;
  const std::string& old;
  const std::string& newPath;
  const std::string& patch;
  // What followed a "--" that ended the options: Kavrel's own arguments,
  // passed on to it unchanged and never read here.
  const std::vector<std::string>& kavrelArgs;
};

// Each returns normally on success and raises a stop report on failure.
void RunLaunch(const Options& opts, const key::KeySet& keys);      // verify-kavrel
void RunVerifyFile(const Options& opts, const key::KeySet& keys);  // verify-file
void RunPatch(const Options& opts);                                // patch

}  // namespace client
