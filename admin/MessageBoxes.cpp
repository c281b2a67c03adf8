/*
 * Turns an icon, title and text into a Qt box; exec() holds the caller until it is closed.
 */
#include "MessageBoxes.h"
#include <QMessageBox>

void WidgetMessageBoxes::show(Icon icon, const QString& title, const QString& text)
{
    const QMessageBox::Icon kind = icon == Icon::Critical ? QMessageBox::Critical
        : icon == Icon::Warning                           ? QMessageBox::Warning
                                                          : QMessageBox::Information;
    QMessageBox box(kind, title, text, QMessageBox::Ok, m_parent);
    // Keeps Qt from reading tag-like text as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
