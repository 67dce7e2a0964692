/*
 * Turns an Error value or a failed check into a thrown Panic.
 */
#include "fail.h"

namespace vorn {

void must(const Error& e) {
  if (e) throw Panic{*e};
}

void require(bool ok) {
  if (!ok) invalid();
}

void invalid() { throw Panic{kInvalidPackage}; }

}  // namespace vorn
