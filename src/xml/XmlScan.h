// A linear look at a text before tinyxml2 parses it. tinyxml2 checks each
// new attribute against all earlier ones of its element, so its parse is
// quadratic in the attributes of one element: a peer could stall a parse
// for minutes with one message of a few megabytes.
#ifndef OSTRIM_SRC_XML_XMLSCAN_H
#define OSTRIM_SRC_XML_XMLSCAN_H

#include <cstddef>
#include <string>
#include <vector>

namespace ostrim {
namespace xmlscan {

// Whether no tag in `text` (read up to its first NUL byte) carries more than
// `bound` attributes. Reads the markup as tinyxml2 does (declarations,
// comments, CDATA sections, other "<!" nodes and quoted values are no
// attributes; end tags are counted, as the parser reads attributes there
// too), so every element the parser could read is counted; only text that
// would not parse anyway may be counted differently.
bool AttributesWithin(const char* text, std::size_t bound);

// One node before the root element, with its value as the parser would hold
// it (line ends made line feeds).
struct PrologNode {
    enum class Kind { kComment, kInstruction, kOther };  // <!--v-->, <?v?>, <!v>
    Kind kind;
    std::string value;
};

// tinyxml2 reads a processing instruction only before every other node, so
// it refuses a prolog as valid as "<!-- c --><?pi x?>". For a text that
// starts (after blanks and an optional byte order mark) with a prolog of
// comments, processing instructions and "<!" declarations between blanks,
// in which an instruction that is not an XML declaration follows another
// kind of node, this fills `nodes` and `bom` and returns the offset of the
// root element's '<'. For any other text it returns 0: the parser reads it
// as it is, or refuses it as it would anyway.
std::size_t SplitProlog(const char* text, std::vector<PrologNode>& nodes, bool& bom);

}  // namespace xmlscan
}  // namespace ostrim

#endif
