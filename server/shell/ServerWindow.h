#pragma once
#include <QDateTime>
#include <QObject>
#include <QString>

class WebRequestContext;

// The server's main window in its headless form: where every request
// enters, the busy count and the pause state shown in its caption. Requests
// of the internal web server arrive through HandleWebRequest, those of an
// outside web server's connector through LinkReceivedRequest.
class CServerWindow : public QObject {
    Q_OBJECT
public:
    explicit CServerWindow(QObject* parent = nullptr);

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

    // Routes one request of the internal web server: images, chat-client
    // files and attachments straight from disk, "/talker.tlk" with its fixed
    // answer, everything else through the request engine.
    void HandleWebRequest(WebRequestContext& ctx);
    // "<profile location>|<CGI version>" from an outside web server's
    // connector; the reply for the connector.
    QString LinkReceivedRequest(const QString& request);

signals:
    void captionChanged(const QString& caption);

private:
    void setCaption(const QString& caption);

    QString m_caption = QStringLiteral("Parlorix idle");
    QString m_pauseMenu = QStringLiteral("Pa&use");
    int m_busy = 0;
    QDateTime m_loaded;
    // The board of the last request served: files sent straight from disk
    // are logged in its access log.
    QString m_lastBoardAlias;
};
