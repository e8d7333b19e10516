#pragma once

#include "popup/dlgmsn.h"
#include "screening/announcer.h"

// The screening's announcements shown in the popup: the popup knows nothing of the screening,
// and the screening nothing of windows.
class PopupAnnouncer : public Announcer {
public:
    explicit PopupAnnouncer(CDlgMSN& popup) : m_popup(popup) {}
    void ShowPopup(const QString& text) override { m_popup.ShowPopup(text); }

private:
    CDlgMSN& m_popup;
};
