#pragma once
#include <QString>

class QWidget;

// Every message of the properties program goes through one of these, so
// that tests read the title, icon and text instead of a modal box.
class MessageBoxes {
public:
    enum class Icon { Information,
                      Warning,
                      Critical };
    virtual ~MessageBoxes() = default;
    // Shows the message and returns when the user has closed it.
    virtual void show(Icon icon, const QString& title, const QString& text) = 0;
};

// Modal message boxes with an OK button over the given window.
class WidgetMessageBoxes : public MessageBoxes {
public:
    explicit WidgetMessageBoxes(QWidget* parent = nullptr) : m_parent(parent) {}
    void setParent(QWidget* parent) { m_parent = parent; }
    void show(Icon icon, const QString& title, const QString& text) override;

private:
    QWidget* m_parent;
};
