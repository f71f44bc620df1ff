// Two generated headers side by side, each included twice.
#include "shapes.h"
#include "types.h"

namespace gen::shapes {

// Something of both, so that the unit is not empty.
Point PointOf(gen::test::Colour colour) { return Point{1.0, 2.0, colour}; }

}  // namespace gen::shapes
