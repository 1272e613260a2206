// What a report run tells the tray: sending, then idle again.
#pragma once

class ITrayStatus {
public:
    virtual void SetTraySending() = 0;
    virtual void SetTrayIdle() = 0;

protected:
    ~ITrayStatus() {}
};

// The tray in its sending state for a scope: idle again on every way out,
// exceptions included, or earlier through SetIdle.
class CSendingState {
public:
    explicit CSendingState(ITrayStatus& tray) : m_tray(tray), m_bSending(true) { m_tray.SetTraySending(); }
    ~CSendingState() { SetIdle(); }
    CSendingState(const CSendingState&) = delete;
    CSendingState& operator=(const CSendingState&) = delete;

    // The sending state outlives the scope: whoever took the report over sets
    // the tray idle when it is done.
    void HandOver() { m_bSending = false; }

    void SetIdle()
    {
        if (!m_bSending)
            return;
        m_bSending = false;
        m_tray.SetTrayIdle();
    }

private:
    ITrayStatus& m_tray;
    bool m_bSending;
};
