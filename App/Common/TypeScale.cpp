#include "Common/TypeScale.h"

#include <algorithm>
#include <cmath>

namespace qvl::type
{
TextSize textSize (float designHeight, float lineHeightEms, bool hanKanaHangul, double screenScale)
{
    if (! hanKanaHangul || ! (screenScale < designScale) || ! (designHeight > 0.0f))
        return { designHeight, 0.0f };
    const float ems = lineHeightEms > 0.0f ? lineHeightEms : 1.0f;
    const float em = std::max (designHeight / ems, floorEm);
    const float height = em * ems;
    // The ink of these faces fills their em and a little beyond, and the
    // edge of its antialiasing takes a row more: the blank rows come on top
    // of that, less what the face's own line height already leaves.
    const float leading = std::ceil (em + (float) floorBlankRows + 1.0f - height);
    return { height, std::max (leading, 0.0f) };
}

float liftClearOfButtons (float textBottom, float buttonTop)
{
    // The antialiasing of the descenders reaches the row below the line's box.
    const float overrun = std::ceil (textBottom) + 1.0f - (buttonTop - (float) buttonClearance);
    // A line's box starts above its ink (the capitals' top is 2 px below it
    // at these heights): the first line's ink stays level with the image.
    constexpr float inkBelowBoxTop = 2.0f;
    return std::clamp (overrun, 0.0f, edge - (float) imageY + inkBelowBoxTop);
}
} // namespace qvl::type
