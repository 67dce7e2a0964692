// Lexical path functions on byte strings; they never consult the file system.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// clean collapses separators, drops "." elements, cancels ".." against the element
// before it (a ".." after the root is dropped, a leading one of a relative path kept),
// removes a trailing separator except the root's, and turns an empty result into ".".
std::string clean(std::string_view p);
// join joins the non-empty arguments with "/" and cleans the result.
std::string join(std::string_view a, std::string_view b);
// parent is everything up to the last separator, cleaned; "." when there is none.
std::string parent(std::string_view p);
// base is the last element, trailing separators ignored; "." for "", "/" for the root.
std::string base(std::string_view p);

// fold lowers the ASCII letters of p: names that differ only so are one on a volume
// that ignores case, as macOS volumes usually do.
std::string fold(std::string_view p);
// ascii tells whether p holds no byte beyond ASCII.
bool ascii(std::string_view p);

}  // namespace vorn
