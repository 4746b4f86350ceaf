// Which key-down is a deliberate press: a key acts once when it goes down,
// never on its repeats, and not on a screen that appeared while it was down.

#include "Common/KeyGate.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace
{
using Press = qvl::KeyGate::Press;
// Key codes. Their numeric order matters below, where keysDown() is expected to list 13 before 32.
constexpr int enter = 13, escape = 27, space = 32;

// One event: a key goes (or stays) down, a key is released, a new screen, or
// a key found down without its press seen.
struct Event
{
    // There is no kind for a repeat: a held key sends further downs, and telling these from a new
    // press is the gate's work.
    enum Kind { down, up, screen, found } kind;
    int key = 0;
    // Compared only in the first test; the release cases further down feed their downs without
    // looking at the answer.
    Press expected = Press::fresh; // for a down
};

// These helpers keep the tables readable as sequences. Only down() takes an expected answer, since
// the gate is asked for one only on a key-down.
Event down (int key, Press expected) { return { Event::down, key, expected }; }
Event found (int key) { return { Event::found, key }; }
Event up (int key) { return { Event::up, key }; }
Event screen() { return { Event::screen }; }

struct Case
{
    const char* name;
    std::vector<Event> events;
};

// The answer depends on where a key's press was seen, not on how often it came. In "keys are told
// apart", enter and space go down before the screen change and escape after it. So space is held
// from the earlier screen, escape's second down is a plain repeat, and enter, never released, is
// still held at the end although space was let go meanwhile.
const Case cases[] = {
    { "a press, its repeats, a new press after the release",
      { down (enter, Press::fresh), down (enter, Press::repeat), down (enter, Press::repeat), up (enter),
        down (enter, Press::fresh) } },
    { "held across a screen change: nothing on the new screen until released",
      { down (enter, Press::fresh), screen(), down (enter, Press::heldFromEarlierScreen),
        down (enter, Press::heldFromEarlierScreen), up (enter), down (enter, Press::fresh) } },
    { "held across several screens",
      { down (enter, Press::fresh), screen(), screen(), down (enter, Press::heldFromEarlierScreen), screen(),
        down (enter, Press::heldFromEarlierScreen) } },
    { "pressed again on the new screen after its release there",
      { down (enter, Press::fresh), screen(), up (enter), down (enter, Press::fresh), down (enter, Press::repeat) } },
    { "a screen change with no key down leaves the next press fresh",
      { screen(), screen(), down (escape, Press::fresh) } },
    { "keys are told apart",
      { down (enter, Press::fresh), down (space, Press::fresh), screen(), down (escape, Press::fresh),
        down (space, Press::heldFromEarlierScreen), down (escape, Press::repeat), up (space),
        down (space, Press::fresh), down (enter, Press::heldFromEarlierScreen) } },
    { "the release of another key releases only that one",
      { down (enter, Press::fresh), down (space, Press::fresh), up (space), down (enter, Press::repeat),
        down (space, Press::fresh) } },
    { "found down before the first screen: nothing until released",
      { found (enter), down (enter, Press::heldFromEarlierScreen), up (enter), down (enter, Press::fresh) } },
    { "found down on a later screen: nothing until released",
      { screen(), screen(), found (space), down (space, Press::heldFromEarlierScreen), screen(),
        down (space, Press::heldFromEarlierScreen), up (space), down (space, Press::fresh) } },
    { "found down after its press was seen here: still its own screen's",
      { down (enter, Press::fresh), found (enter), down (enter, Press::repeat) } },
    { "a release of a key never seen down changes nothing",
      { up (enter), down (enter, Press::fresh), up (escape), down (enter, Press::repeat) } },
};

// The tests compare these texts instead of the enum values, so a failure reads as "fresh" against
// "repeat" and not as bare values.
std::string pressName (Press p)
{
    switch (p)
    {
        case Press::fresh: return "fresh";
        case Press::repeat: return "repeat";
        case Press::heldFromEarlierScreen: return "held from an earlier screen";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // that checks for it can point out a new enumerator left out here.
    return "?";
}

TEST (KeyGate, TellsFreshPressesFromHeldKeys)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new gate for each case, so no key left down at the end of one, as in the case held
        // across several screens, reaches the next.
        qvl::KeyGate gate;
        int step = 0;
        for (const auto& e : c.events)
        {
            // Counts every event from 1, releases and screens included, so the number in a failure
            // is the position in the case's list.
            ++step;
            // Screens, releases and found keys return nothing to check; a mistake in them shows at
            // the next key-down of the sequence.
            if (e.kind == Event::screen)
                gate.newScreen();
            else if (e.kind == Event::up)
                gate.keyUp (e.key);
            else if (e.kind == Event::found)
                gate.foundDown (e.key);
            else
                EXPECT_EQ (pressName (gate.keyDown (e.key)), pressName (e.expected)) << "event " << step;
        }
    }
}

TEST (KeyGate, ListsTheKeysDownForTheirReleaseToBeSeen)
{
    qvl::KeyGate gate;
    EXPECT_TRUE (gate.keysDown().empty());
    gate.keyDown (space);
    gate.keyDown (enter);
    gate.keyDown (enter);
    // Enter went down twice but is listed once, and before space although space was pressed first:
    // the list goes by key code, not by time. A single keyUp then removes it, however many repeats
    // came.
    EXPECT_EQ (gate.keysDown(), (std::vector<int> { enter, space }));
    gate.keyUp (enter);
    EXPECT_EQ (gate.keysDown(), (std::vector<int> { space }));
}

// A release event names no key: which keys it releases depends on how each
// went down. The events say "up" of a key whose next press the server has
// already, and that press must still be fresh when its event comes.
TEST (KeyGate, AReleaseIsJudgedByTheEventsOfKeysWhosePressCameHere)
{
    // The two sets are what two sources say at the moment of the release: the events handled so
    // far, and the server's present state, which may be ahead of them. stillDown is what the gate
    // must keep.
    struct ReleaseCase
    {
        const char* name;
        std::vector<Event> before;
        std::set<int> downByEvents, downAtServer;
        std::vector<int> stillDown;
    };
    // The sources disagree on purpose. In the first case the server has enter down again, but its
    // press came here, so the events decide and it is released. A key only found down is unknown
    // to the events, so the server decides: space stays while it is down there. Once a repeat of
    // it has arrived, the events decide again, and space goes although the server still has it.
    const ReleaseCase releases[] = {
        { "pressed here, released by the events, pressed again at the server",
          { down (enter, Press::fresh), screen() }, {}, { enter }, {} },
        { "pressed here and still held", { down (enter, Press::fresh) }, { enter }, { enter }, { enter } },
        { "found down, released at the server", { found (space) }, {}, {}, {} },
        { "found down and still held: the events never had it down", { found (space) }, {}, { space }, { space } },
        { "found down, then its repeats came here: the events tell", { found (space), down (space, Press::heldFromEarlierScreen) },
          {}, { space }, {} },
        { "only the released one of two", { down (enter, Press::fresh), found (escape) }, {}, { escape }, { escape } },
    };
    for (const auto& c : releases)
    {
        SCOPED_TRACE (c.name);
        qvl::KeyGate gate;
        // An "up" has no branch here and would be fed as a key-down, so the lists must hold none.
        for (const auto& e : c.before)
        {
            if (e.kind == Event::screen)
                gate.newScreen();
            else if (e.kind == Event::found)
                gate.foundDown (e.key);
            else
                gate.keyDown (e.key);
        }
        // The first function answers for the events, the second for the server; swapped, the first
        // case would keep enter down.
        gate.releaseSeen ([&] (int key) { return c.downByEvents.count (key) != 0; },
                          [&] (int key) { return c.downAtServer.count (key) != 0; });
        EXPECT_EQ (gate.keysDown(), c.stillDown);
        // Only the first case gets here. Its screen change would make the next down held from an
        // earlier screen, had the release not cleared the key.
        if (c.stillDown.empty() && c.before.front().kind == Event::down)
        {
            EXPECT_EQ (pressName (gate.keyDown (c.before.front().key)), "fresh") << "the next press";
        }
    }
}
} // namespace
