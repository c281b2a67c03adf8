/*
 * Puts the version texts together from the compile-time numbers, each longer text built on the
 * shorter one.
 */
#include "Version.h"

QString Version::full()
{
    return QStringLiteral("%1.%2.%3").arg(Major).arg(Minor).arg(Revision);
}

QString Version::versionText()
{
    return productTitle() + QStringLiteral(" (Build ") + QString::number(Revision) + QLatin1Char(')');
}

QString Version::productTitle()
{
    return QStringLiteral("Quenmark Parlorix ") + full();
}
