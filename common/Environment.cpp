/*
 * Answers questions about the web server and the machine, and turns alerts into event log entries.
 * Nothing is cached: the processor text is read afresh on each call.
 */
#include "Environment.h"
#include "Logs.h"

#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QThread>

#include <time.h>

bool ServerAnswersNoContent(const QString& serverSoftware)
{
    const QString s = serverSoftware.toLower();
    return s.contains(QLatin1String("parlorix")) || s.contains(QLatin1String("hostyard"));
}

bool InDevelopmentEnvironment() { return false; }

void PlayAlertSound(const QString& waveFile)
{
    // The folder is dropped: "/a/b/ding.wav" is logged as "Alert: ding.wav".
    LogEvent(QStringLiteral("Alert: ") + QFileInfo(waveFile).fileName());
}

void BeepAlert() { LogEvent(QStringLiteral("Alert")); }

QString GetProcessorText()
{
    QString vendor, model, mhz;
    QFile f(QStringLiteral("/proc/cpuinfo"));
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : f.readAll().split('\n')) {
            const int colon = line.indexOf(':');
            // Blank lines separate the processors' entries and have no colon.
            if (colon < 0)
                continue;
            const QString key = QString::fromLatin1(line.left(colon)).trimmed();
            const QString value = QString::fromLatin1(line.mid(colon + 1)).trimmed();
            // The keys recur for each processor, so the first non-empty value wins. A speed of
            // 2893.7 is rounded to "2894".
            if (key == QLatin1String("vendor_id") && vendor.isEmpty())
                vendor = value;
            else if (key == QLatin1String("model name") && model.isEmpty())
                model = value;
            else if (key == QLatin1String("cpu MHz") && mhz.isEmpty())
                mhz = QString::number(qRound(value.toDouble()));
        }
    }
    // Must come before the length test below: "GenuineFoo" shrinks to "Foo", which is under four
    // characters and left out.
    vendor.remove(QStringLiteral("genuine"), Qt::CaseInsensitive);
    // Some architectures list no model name or speed. With four threads the text is then, for
    // example, "arm64 0MHz (4 Processor)".
    if (model.isEmpty())
        model = QSysInfo::currentCpuArchitecture();
    if (mhz.isEmpty())
        mhz = QStringLiteral("0");
    return (vendor.size() < 4 ? QString() : vendor + QLatin1Char(' ')) + model + QLatin1Char(' ') + mhz
        + QStringLiteral("MHz (") + QString::number(QThread::idealThreadCount()) + QStringLiteral(" Processor)");
}

QString GetOsText()
{
    return QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelType() + QLatin1Char(' ')
        + QSysInfo::kernelVersion() + QLatin1Char(')');
}
