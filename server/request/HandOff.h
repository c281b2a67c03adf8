#pragma once
#include "CGI.h"
#include "common/Async.h"

#include <QCoreApplication>

#include <exception>
#include <type_traits>
#include <utility>

// A page hands slow, self-contained work (password hashing, body scans) to
// a worker thread and ends its event; the route keeps the request object
// and runs `then(cgi, outcome)` on the loop in a later event, then the
// closing steps, and sends the answer.
//
//     HandOff(cgi,
//             [input = copyOfWhatTheWorkNeeds] { return slowFunction(input); },
//             [](CGI& cgi, Async::Outcome<Result> outcome) {
//                 if (!outcome.ok())
//                     throw outcome.error;
//                 // look up again what is used: the catalogue, the user
//                 // cache and the database may have changed meanwhile
//             });
//
// The work takes its input by value and touches nothing of the request, the
// caches or the loop's database connection. After HandOff the page returns
// at once, and so does every caller up to the route: nothing may write the
// answer until `then` runs. An error thrown by `then` is reported as one
// thrown by the page (under the innermost named procedure that was running
// when the work was handed off, else the page's name); `then` may hand off
// again. `lane` says which threads run the work (see Async::run). On a
// route that does not wait (cgi.handOffs false) the work and
// `then` run at once, inside the page.
template <typename Work, typename Then>
void HandOff(CGI& cgi, Work work, Then then, Async::Lane lane = Async::Lane::Work)
{
    using T = std::invoke_result_t<Work&>;
    if (!cgi.handOffs || !QCoreApplication::instance()) {
        then(cgi, Async::outcomeOf(work));
        return;
    }
    cgi.BeginHandOff([work = std::move(work), then = std::move(then), lane](
                         QObject* context, std::function<void(CGI::Continuation)> resume) mutable {
        Async::run(context, std::move(work),
                   [then = std::move(then), resume = std::move(resume)](Async::Outcome<T> outcome) mutable {
                       resume([then = std::move(then), outcome = std::move(outcome)](CGI& c) mutable {
                           then(c, std::move(outcome));
                       });
                   },
                   lane);
    });
}
