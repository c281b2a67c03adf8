#include "BoardAddress.h"
#include "server/request/CGI.h"
#include "server/settings/Settings.h"

#include <QUrl>

QString BoardAddress(const CGI& cgi, QStringView command)
{
    QString address = ScriptPath + cgi.scriptName;
    if (!cgi.currentBoardAlias.isEmpty())
        address += QStringLiteral("/~") + QString::fromLatin1(QUrl::toPercentEncoding(cgi.currentBoardAlias));
    if (!command.isEmpty()) {
        address += QLatin1Char('/');
        address += command;
    }
    return address;
}
