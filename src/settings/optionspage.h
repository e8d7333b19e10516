#pragma once

#include <QWidget>

// A page of the options sheet. Its controls (its "window") are made the first time its tab
// is shown, and only then does it read its settings; a page never shown writes nothing.
// Pages are laid out as dialog templates: 246 by 153 dialog units framed by an untitled group
// box, every rectangle converted to pixels by the page font's average character size.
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

    QSize sizeHint() const override;

protected:
    // Builds the controls and loads the settings into them.
    virtual void CreateControls() = 0;
    void showEvent(QShowEvent* event) override;

    // Puts a child at a rectangle given in dialog units.
    void Place(QWidget* child, int x, int y, int width, int height);

private:
    QString m_title;
    bool m_created = false;
};

// How a check box shows a stored flag: 1 ticked and 0 unticked; 2 also ticked (the box has two
// states); any other value, which only a hand-edited file holds, unticked, so the next Apply
// of the page writes "0".
bool FlagShowsTicked(int value);
