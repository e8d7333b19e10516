#pragma once

#include <QWidget>

// A page of the options sheet. Its controls (its "window") are made the first time its tab
// is shown, and only then does it read its settings; a page never shown writes nothing.
class OptionsPage : public QWidget {
    Q_OBJECT
public:
    explicit OptionsPage(const QString& title, QWidget* parent = nullptr);

    QString Title() const { return m_title; }
    // Whether the page's controls exist (it has been shown).
    bool HasWindow() const { return m_created; }
    // Makes the controls and reads the settings, once.
    void EnsureCreated();
    // Apply: writes what the controls show; nothing when the page was never shown.
    virtual void SaveSettings() = 0;

protected:
    // Builds the controls and loads the settings into them.
    virtual void CreateControls() = 0;
    void showEvent(QShowEvent* event) override;

private:
    QString m_title;
    bool m_created = false;
};
