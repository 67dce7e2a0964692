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

// fold gives p as a macOS volume compares names: Unicode case folding and canonical
// decomposition, so names that differ only in letter case or in normalisation (an "é"
// composed or not, the Kelvin sign and "K") fold alike. Bytes that are not UTF-8 fold
// only their ASCII letters (such a volume refuses them anyway).
std::string fold(std::string_view p);
// foldletter gives the lower-case ASCII letter that the code point at the start of s
// folds to under simple case folding, with its length in *n; 0 when it folds to no ASCII
// letter. U+017F (long s) and U+212A (Kelvin sign) are the only non-ASCII code points
// that do. JSON member names match by this folding, the decoder's rule, not by fold's
// full folding, which would also take "ﬁles" for "files".
char foldletter(std::string_view s, std::size_t* n);
// utf8 tells whether p is valid UTF-8, as a macOS volume requires of names.
bool utf8(std::string_view p);
// ascii tells whether p holds no byte beyond ASCII.
bool ascii(std::string_view p);

}  // namespace vorn
