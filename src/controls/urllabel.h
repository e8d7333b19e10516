#pragma once

#include <QColor>
#include <QLabel>

// A text label that is a web link: drawn in link colours, another colour while the mouse is
// over it, the address as its tooltip, the pointing-hand cursor, and a click opens the address
// in the browser (browserlaunch.h). A failed open beeps and says why in a message box. It takes
// the focus with Tab, shows it with a focus frame, and Enter or Space opens it as a click does.
class CUrlLabel : public QLabel {
    Q_OBJECT
public:
    // The address is the label's text unless SetUrl gives another.
    explicit CUrlLabel(const QString& text, QWidget* parent = nullptr);

    void SetUrl(const QString& url);
    QString Url() const { return m_strUrl; }

    bool IsOver() const { return m_bOver; }
    bool IsVisited() const { return m_bVisited; }
    // The colour the text is drawn in now.
    QColor TextColour() const;

    // The click: opens the address; on failure beeps and shows the message box (modal).
    void OnClicked();

Q_SIGNALS:
    // After each click, whether the browser was started.
    void Opened(bool succeeded);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void SetOver(bool over);
    void ApplyColour();

    // The visited colour equals the link colour, so what the user sees is normal and hover.
    const QColor m_crLink{0, 0, 238};
    const QColor m_crVisited{0, 0, 238};
    const QColor m_crHover{85, 26, 139};
    bool m_bOver = false;
    bool m_bVisited = false;
    QString m_strUrl;
};
