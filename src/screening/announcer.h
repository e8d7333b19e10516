#pragma once

#include <QString>

// Where screening announces a message that is not spam. The tray program connects it to its
// popup; the headless modes pass none, so nothing is announced.
class Announcer {
public:
    virtual ~Announcer() = default;
    virtual void ShowPopup(const QString& text) = 0;
};
