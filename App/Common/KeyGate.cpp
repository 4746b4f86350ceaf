#include "Common/KeyGate.h"

#include <iterator>

namespace qvl
{
KeyGate::Press KeyGate::keyDown (int key)
{
    const auto [at, inserted] = m_down.try_emplace (key, Down { m_screen, true });
    if (inserted)
        return Press::fresh;
    at->second.pressCame = true;
    return at->second.screen == m_screen ? Press::repeat : Press::heldFromEarlierScreen;
}

void KeyGate::foundDown (int key)
{
    // Taken as gone down on the screen before this one (the count is
    // unsigned: before the first screen is the largest number, never this).
    m_down.try_emplace (key, Down { m_screen - 1, false });
}

void KeyGate::releaseSeen (const KeyIsDown& downByEvents, const KeyIsDown& downAtServer)
{
    for (auto at = m_down.begin(); at != m_down.end();)
    {
        const bool down = at->second.pressCame ? downByEvents (at->first) : downAtServer (at->first);
        at = down ? std::next (at) : m_down.erase (at);
    }
}

std::vector<int> KeyGate::keysDown() const
{
    std::vector<int> keys;
    keys.reserve (m_down.size());
    for (const auto& entry : m_down)
        keys.push_back (entry.first);
    return keys;
}
} // namespace qvl
