// A bound on the nesting of an XML text, checked before the text reaches a parser that descends
// recursively into its elements (Boost.PropertyTree's XML reader does, once per level, and so
// does the destruction of the tree it builds).
#pragma once

#include <cstddef>
#include <string_view>

/// Whether `text` may be handed to the XML reader: false when an element lies deeper than
/// `limit` levels, and false when the text holds markup that cannot be read to its end.
///
/// The text is read the way the reader reads it, up to its first zero byte (where the reader
/// stops): an element name runs up to white space, '/', '>' or '?' (so a quote or a '<' right
/// after "<a" belongs to the name), a quote opens an attribute value only after "name=", an end
/// tag is a name and '>', a document type's internal subset ends at its matching ']' (quotes
/// are not special there), any other "<!" declaration ends at the next '>', and comments, CDATA
/// sections and processing instructions end at their first "-->", "]]>" and "?>". A start tag
/// not closed by "/>" opens a level when its '>' is read, an end tag closes one.
///
/// The check fails closed: a start or end tag that is not of this form, an attribute value,
/// comment, CDATA section, processing instruction or declaration that the text ends inside, and
/// an end tag outside every element are refused as if too deep (the reader refuses them too, so
/// no document that it reads is lost). So wherever the reader goes on, it has read the same
/// markup as this check.
bool xmlDepthWithin(std::string_view text, std::size_t limit);
