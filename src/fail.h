// The run failure: the single path by which any step of the run ends it.
#pragma once

#include <string>

#include "error.h"

namespace vorn {

// Panic carries the failure message from wherever the run fails up to main.
struct Panic {
  std::string Message;
};

// must ends the run with e's message when e holds one.
void must(const Error& e);
// require ends the run with "invalid package" unless ok.
void require(bool ok);
// invalid ends the run with "invalid package".
[[noreturn]] void invalid();

}  // namespace vorn
