#pragma once
#include <QDateTime>
#include <QObject>
#include <QString>

// The state the shell shows of the server: the caption ("Parlorix idle",
// "busy (n)", "paused"), the count of requests running and the pause state.
// The tray and server windows and the service manager follow its caption;
// the request engine counts its requests here (BusyMore, BusyLess).
class ServerStatus : public QObject {
    Q_OBJECT
public:
    explicit ServerStatus(QObject* parent = nullptr);

    QString caption() const { return m_caption; }
    // "Pa&use" while running, "&Resume" while paused.
    QString pauseMenuText() const { return m_pauseMenu; }
    int busy() const { return m_busy; }
    // Paused exactly when the caption says so.
    bool paused() const { return m_caption.contains(QLatin1String("paused"), Qt::CaseInsensitive); }
    QDateTime loadInfo() const { return m_loaded; }

    void BusyMore();
    void BusyLess();
    void TogglePause();
    void EnterPause();
    void ResumeServer();

signals:
    void captionChanged(const QString& caption);

private:
    void setCaption(const QString& caption);

    QString m_caption = QStringLiteral("Parlorix idle");
    QString m_pauseMenu = QStringLiteral("Pa&use");
    int m_busy = 0;
    QDateTime m_loaded;
};
