// How deeply the XML library (TinyXML 2.6.2, UTF-8 mode) would nest elements while parsing a
// text. The library parses nested elements by recursion, so a file of a few kilobytes of
// "<a><a><a>..." can exhaust a thread's stack; readers measure a text here first and refuse what
// is nested deeper than they need.
#pragma once

#include <string>

// The deepest element level (a top-level element is level 1) that the library reaches on this
// text before it ends or stops at an error. The text must be valid UTF-8 without NUL bytes, as
// the library is given it. Follows the library's own token rules (white space, names, quoted and
// unquoted attribute values, comments, CDATA, declarations, other markup); where the library would
// stop with an error this stops too, so the result is never lower than the library's depth.
// Linear in the length of the text; uses no recursion.
int XmlNestingDepth(const std::string& text);
