/*
 * Builds short texts from the system clock and time zone through Qt, in the C locale so that the
 * user's language does not change them. Zone names and times of day pass through CleanZoneName
 * before they are returned, while the offset is put together from integers alone.
 */
#include "TimeRoutines.h"
#include <QLocale>
#include <QTimeZone>

QString TimeRoutines::GmtOffsetTextAt(const QDateTime& when)
{
    const int seconds = when.offsetFromUtc();
    // The sign is taken off before dividing, so -12600 seconds gives 210 minutes and "-0330";
    // seconds beyond a whole minute are dropped.
    const int minutes = (seconds < 0 ? -seconds : seconds) / 60;
    return QStringLiteral("%1%2%3")
        .arg(seconds < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString GmtOffsetText()
{
    return TimeRoutines::GmtOffsetTextAt(QDateTime::currentDateTime());
}

QString CleanZoneName(const QString& raw)
{
    QString name = raw;
    name.remove(QChar(0));
    for (qsizetype i = 0; i + 1 < name.size(); ++i)
        if ((name.at(i) == QLatin1Char('w') || name.at(i) == QLatin1Char('W')) && name.at(i + 1) == QLatin1Char('"'))
            return name.left(i);
    return name;
}

QString StandardZoneName()
{
    static QString cached;
    // An empty name is not kept, so the next call asks the system again.
    if (cached.isEmpty())
        cached = CleanZoneName(QTimeZone::systemTimeZone().displayName(QTimeZone::StandardTime, QTimeZone::LongName, QLocale::c()));
    return cached;
}

QString DaylightZoneName()
{
    return CleanZoneName(QTimeZone::systemTimeZone().displayName(QTimeZone::DaylightTime, QTimeZone::LongName, QLocale::c()));
}

QString LocalTimeText()
{
    return CleanZoneName(QLocale::c().toString(QDateTime::currentDateTime().time(), QStringLiteral("h:mm:ss AP")));
}

QString SystemTimeText()
{
    return CleanZoneName(QLocale::c().toString(QDateTime::currentDateTimeUtc().time(), QStringLiteral("h:mm:ss AP")));
}

void PinLocalTimeZone()
{
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
}
