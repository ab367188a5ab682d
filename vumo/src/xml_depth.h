// A bound on the nesting of an XML text, checked before the text reaches a parser that descends
// recursively into its elements (Boost.PropertyTree's XML reader does, once per level, and so
// does the destruction of the tree it builds).
#pragma once

#include <cstddef>
#include <string_view>

/// Whether no element of `text` lies deeper than `limit` levels. The count is an upper bound of
/// what an XML parser sees: every start tag that is not closed by "/>" opens a level and every
/// end tag closes one; comments, CDATA sections, processing instructions, declarations and
/// quoted attribute values are stepped over. A text cut off inside one of them is left to the
/// parser to refuse.
bool xmlDepthWithin(std::string_view text, std::size_t limit);
