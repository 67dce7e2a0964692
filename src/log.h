// The installer's log: what a run did out of the ordinary, for whoever looks into it.
// Standard output and error keep their meaning ("finished", or the failure), so a note
// goes to the system log, and is repeated on standard error only when the run fails.
#pragma once

#include <string>
#include <vector>

namespace vorn {

// note records text in the system log and keeps it for the failure report.
void note(const std::string& text);
// notes is every text noted so far, in order.
const std::vector<std::string>& notes();

}  // namespace vorn
