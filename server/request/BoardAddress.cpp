/*
 * Builds links that stay on the request's board; an attachment's address is the board address with
 * its location as the command.
 */
#include "BoardAddress.h"
#include "common/Text.h"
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

QString AttachmentAddress(const CGI& cgi, const QString& location)
{
    // BoardAddress sets its own "/" before the command, so "/upload/a.txt" goes in as
    // "upload/a.txt".
    const QString path = location.startsWith(QLatin1Char('/')) ? location.mid(1) : location;
    // An outside web server hands the path on as it was written.
    return BoardAddress(cgi, WebServerActive ? path : EncodeSpaces(path));
}
