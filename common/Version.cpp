#include "Version.h"

QString Version::full()
{
    return QStringLiteral("%1.%2.%3").arg(Major).arg(Minor).arg(Revision);
}

QString Version::productTitle()
{
    return QStringLiteral("Quenmark Parlorix ") + full();
}
