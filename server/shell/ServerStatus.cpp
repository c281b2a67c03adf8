/*
 * Keeps the pause state inside the caption text and sends each caption change through setCaption,
 * which passes that state to the request side and then signals the listeners.
 */
#include "ServerStatus.h"
#include "server/request/FixedPages.h"
#include "server/request/ServerState.h"

ServerStatus::ServerStatus(QObject* parent) : QObject(parent), m_loaded(QDateTime::currentDateTime())
{
    FixedPagesEnv::SetServerStartTime(m_loaded);
}

void ServerStatus::setCaption(const QString& caption)
{
    m_caption = caption;
    // paused() reads m_caption, so the new caption must be assigned first.
    SetServerPaused(paused());
    emit captionChanged(caption);
}

void ServerStatus::BusyMore()
{
    ++m_busy;
    // paused() still sees the old caption here, so a pause survives a new count: "paused (2)"
    // becomes "paused (3)".
    setCaption((paused() ? QStringLiteral("Parlorix paused (") : QStringLiteral("Parlorix busy (")) + QString::number(m_busy)
               + QLatin1Char(')'));
}

void ServerStatus::BusyLess()
{
    --m_busy;
    if (m_busy != 0)
        setCaption((paused() ? QStringLiteral("Parlorix paused (") : QStringLiteral("Parlorix busy (")) + QString::number(m_busy)
                   + QLatin1Char(')'));
    else
        setCaption(paused() ? QStringLiteral("Parlorix paused") : QStringLiteral("Parlorix idle"));
}

void ServerStatus::TogglePause()
{
    if (m_pauseMenu == QLatin1String("Pa&use"))
        EnterPause();
    else
        ResumeServer();
}

void ServerStatus::EnterPause()
{
    m_pauseMenu = QStringLiteral("&Resume");
    setCaption(QStringLiteral("Parlorix paused"));
}

void ServerStatus::ResumeServer()
{
    m_pauseMenu = QStringLiteral("Pa&use");
    setCaption(QStringLiteral("Parlorix idle"));
}
