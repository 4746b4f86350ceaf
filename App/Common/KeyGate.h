#pragma once
// Tells a deliberate key press from a held key. The X server repeats a held
// key and the toolkit passes every repeat on as a new press; a key may also
// still be down from a screen that has gone. The gate is told every key-down
// event, every release and every new screen, and says of each key-down which
// it is. Pure bookkeeping: no toolkit, no clock.

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace qvl
{
class KeyGate
{
public:
    enum class Press
    {
        fresh, // the key went down now, on this screen
        repeat, // still down since it went down on this screen
        heldFromEarlierScreen // still down since before this screen appeared
    };

    // A new screen is shown: a key down now acts on it only once it has been
    // released and pressed again.
    void newScreen() { ++m_screen; }

    // A key-down event of the key: a press, or the repeat of a held one.
    Press keyDown (int key);

    // The key was found down without its press seen here (pressed while
    // another window had the keys): it acts only after its release.
    void foundDown (int key);

    // The key has been released (or was found up).
    void keyUp (int key) { m_down.erase (key); }

    // A key was released, the toolkit does not say which. A key whose press
    // came here is up when the events taken so far say so: the server, asked
    // now, may already have the next press of it, which a busy program has
    // not taken yet and would then lose. A key only found down has no press
    // among those events, so the server is asked of it.
    using KeyIsDown = std::function<bool (int key)>;
    void releaseSeen (const KeyIsDown& downByEvents, const KeyIsDown& downAtServer);

    // The keys taken to be down, for the owner to see which are up again.
    std::vector<int> keysDown() const;

private:
    struct Down
    {
        std::uint64_t screen; // the screen it went down on
        bool pressCame; // a key-down event of it came here
    };
    std::uint64_t m_screen = 0;
    std::map<int, Down> m_down;
};
} // namespace qvl
