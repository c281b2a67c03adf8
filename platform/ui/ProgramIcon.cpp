/*
 * Each call paints a fresh 32 by 32 pixmap; the letter is sized in pixels, independent of screen
 * DPI.
 */
#include "ProgramIcon.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>

QIcon ProgramIcon()
{
    QPixmap pm(32, 32);
    pm.fill(Qt::black);
    QPainter p(&pm);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(24);
    p.setFont(f);
    p.drawText(pm.rect(), Qt::AlignCenter, QStringLiteral("P"));
    return QIcon(pm);
}
