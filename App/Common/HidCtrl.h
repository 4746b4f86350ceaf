#pragma once
// The controller link: the callback interface through which attach, detach
// and input-report events travel upwards, and the object that keeps a mirror
// of the controller's condition for the updater.

#include <atomic>

class HidUtil;

// Receives the three events of the held controller. Deliberately without a
// virtual destructor: handlers are never deleted through this interface.
class HidHandler
{
public:
    virtual void removalCallBack() = 0;
    virtual void matchingCallBack() = 0;
    virtual void inputCallBack() = 0;

protected:
    ~HidHandler() = default;
};

class HidCtrl : public HidHandler
{
public:
    static constexpr int dataSize = 1024;

    HidCtrl();
    virtual ~HidCtrl();

    HidCtrl (const HidCtrl&) = delete;
    HidCtrl& operator= (const HidCtrl&) = delete;

    bool initialize (HidHandler* handler, int deviceType);
    void finalize();

    bool deviceMatching();
    int deviceVersion();
    unsigned int deviceInput (unsigned char* destination, unsigned int capacity);
    bool setData (unsigned char* report, unsigned int length);
    bool deviceOutput (unsigned char* report, unsigned int length);

    void removalCallBack() override;
    void matchingCallBack() override;
    void inputCallBack() override;

    int getState() const { return m_state; }
    int getVersion() const { return m_version; }
    unsigned char* getData() { return m_data; }
    const unsigned char* getData() const { return m_data; }
    int getLength() const { return m_length; }

private:
    void clearMirror();

    HidHandler* m_handler = nullptr;
    HidUtil* m_hidUtil = nullptr;
    // Set by setData on the update thread and by the events on the message
    // thread.
    std::atomic<int> m_state { 0 };
    int m_version = 0;
    unsigned char m_data[dataSize] {};
    int m_length = 0;
};
