#pragma once
// The controller link's callback interface: HidUtil calls it on HidCtrl, and
// HidCtrl on the updater.

#include <cstdint>
#include <span>

// Receives the three events of the held controller. Deliberately without a
// virtual destructor: handlers are never deleted through this interface.
class HidHandler
{
public:
    virtual void removalCallBack() = 0;
    virtual void matchingCallBack() = 0;
    // An input report of the held controller. Its bytes are the services'
    // read buffer and last only for the call: a handler that needs them later
    // copies them.
    virtual void inputCallBack (std::span<const uint8_t> report) = 0;
    // A controller that this user may not open has appeared, or the last
    // such one has gone (see HidCtrl::isAccessDenied).
    virtual void accessCallBack() {}
    // The number of controllers connected changed while more than one is
    // and none is held (see HidCtrl::severalConnected), or the last but one
    // of them went and the one left could not be taken.
    virtual void severalCallBack() {}

protected:
    ~HidHandler() = default;
};
