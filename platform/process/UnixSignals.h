#pragma once
#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <map>

// Delivers SIGTERM, SIGINT, SIGHUP, SIGUSR1 and SIGUSR2 as events of the main
// loop: the signals are blocked and read from a signalfd, so a handler runs
// between two events like any other, never in the middle of one.
class UnixSignals : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(int signo)>;
    // Blocks the signals for the whole process; call before other threads start.
    static void blockHandledSignals();

    explicit UnixSignals(QObject* parent = nullptr);
    ~UnixSignals() override;
    void on(int signo, Handler handler);

private:
    void readSignals();
    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
    std::map<int, Handler> m_handlers;
};
