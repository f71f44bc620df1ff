// A linear look at a text before tinyxml2 parses it. tinyxml2 checks each
// new attribute against all earlier ones of its element, so its parse is
// quadratic in the attributes of one element: a peer could stall a parse
// for minutes with one message of a few megabytes.
#ifndef OSTRIM_SRC_XML_XMLSCAN_H
#define OSTRIM_SRC_XML_XMLSCAN_H

#include <cstddef>

namespace ostrim {
namespace xmlscan {

// Whether no tag in `text` (read up to its first NUL byte) carries more than
// `bound` attributes. Reads the markup as tinyxml2 does (declarations,
// comments, CDATA sections, other "<!" nodes and quoted values are no
// attributes; end tags are counted, as the parser reads attributes there
// too), so every element the parser could read is counted; only text that
// would not parse anyway may be counted differently.
bool AttributesWithin(const char* text, std::size_t bound);

}  // namespace xmlscan
}  // namespace ostrim

#endif
